# The dump text module and the two tools built on it: kivdump writes dump
# text, kivrestore reads it.
add_library(kivdumptext STATIC ${CMAKE_CURRENT_SOURCE_DIR}/dumptext.cc)
target_include_directories(kivdumptext PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/interfaces)
target_link_libraries(kivdumptext PUBLIC util)

if(TARGET kiv)
  suite_tool(NAME kivdump
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kivdump.cc
    LIBS kivdumptext kiv
    MAN ${CMAKE_CURRENT_SOURCE_DIR}/kivdump.1)
  suite_tool(NAME kivrestore
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kivrestore.cc
    LIBS kivdumptext kiv
    MAN ${CMAKE_CURRENT_SOURCE_DIR}/kivrestore.1)
endif()
