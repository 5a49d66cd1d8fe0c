# kivbackup: its behaviour as a command, and the copies it makes while other
# processes write to the database or while it is killed.
if(TARGET kivbackup)
  add_library(backup_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/backup_support.cc)
  target_link_libraries(backup_support PUBLIC kiv)
  target_include_directories(backup_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/harness)

  # Interposed on fdatasync to make the flush of a new copy fail.
  add_library(backup_fsync_fail MODULE ${CMAKE_CURRENT_SOURCE_DIR}/backup_fsync_fail.cc)
  target_link_libraries(backup_fsync_fail PRIVATE ${CMAKE_DL_LIBS})

  suite_test(NAME backup_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/backup_test.cc
             LIBS backup_support)
  target_compile_definitions(backup_test PRIVATE
    BACKUP_FSYNC_FAIL_LIB="$<TARGET_FILE:backup_fsync_fail>")
  add_dependencies(backup_test kivbackup backup_fsync_fail)

  # Changes a database without end, keeping an invariant between its records.
  add_executable(backup_writer ${CMAKE_CURRENT_SOURCE_DIR}/backup_writer.cc)
  target_link_libraries(backup_writer PRIVATE backup_support)

  suite_test(NAME backup_load_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/backup_load_test.cc
             LIBS backup_support)
  add_dependencies(backup_load_test kivbackup backup_writer)
endif()
