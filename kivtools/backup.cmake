# kivbackup: backup copies of key-value databases, and verification with
# restore from those copies.
if(TARGET kiv)
  suite_tool(NAME kivbackup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kivbackup.cc LIBS kiv util
             MAN ${CMAKE_CURRENT_SOURCE_DIR}/kivbackup.1)
endif()
