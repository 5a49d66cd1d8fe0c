# Tests of the dump text module and of kivdump and kivrestore.
suite_test(NAME dump_text_test SOURCES dump_text_test.cc LIBS kivdumptext)
# The module's source is built into the fuzz target itself, so that the
# fuzzer's coverage instrumentation reaches the reader.
suite_fuzzer(NAME dump_reader
  SOURCES dump_reader_fuzz.cc ${PROJECT_SOURCE_DIR}/kivtools/dumptext.cc
  LIBS util
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/dump_reader)
foreach(t dump_reader_replay dump_reader_fuzz)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/kivtools ${PROJECT_SOURCE_DIR}/interfaces)
  endif()
endforeach()
if(TARGET kivdump AND TARGET kivrestore)
  suite_test(NAME dump_tools_test SOURCES dump_tools_test.cc LIBS kiv)
  add_dependencies(dump_tools_test kivdump kivrestore)
endif()
if(TARGET dump_tools_test AND TARGET kivhdr)
  add_dependencies(dump_tools_test kivhdr)
endif()
