# The tools on a full disk, with odd files and with output that cannot be
# written.
if(TARGET kivbackup AND TARGET kivdump AND TARGET kivrestore)
  suite_test(NAME tool_faults_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tool_faults_test.cc
             LIBS backup_support)
  add_dependencies(tool_faults_test kivbackup kivdump kivrestore)
  if(TARGET kivhdr)
    add_dependencies(tool_faults_test kivhdr)
  endif()
endif()
