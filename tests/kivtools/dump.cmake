# Tests of the dump text module and of kivdump and kivrestore.
suite_test(NAME dump_text_test SOURCES dump_text_test.cc LIBS kivdumptext)
suite_fuzzer(NAME dump_reader
  SOURCES dump_reader_fuzz.cc
  LIBS kivdumptext
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/dump_reader)
if(TARGET kivdump AND TARGET kivrestore)
  suite_test(NAME dump_tools_test SOURCES dump_tools_test.cc LIBS kiv)
  add_dependencies(dump_tools_test kivdump kivrestore)
endif()
if(TARGET dump_tools_test AND TARGET kivhdr)
  add_dependencies(dump_tools_test kivhdr)
endif()
