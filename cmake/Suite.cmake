# Helpers shared by every folder of the project.

# suite_library(NAME name SOURCES ... [LIBS ...] [HEADERS ...] [DESCRIPTION text])
# Builds lib<name>.so (installed, with headers and a pkg-config file) and a
# static twin <name>_static for the self-contained tool builds.
function(suite_library)
  cmake_parse_arguments(A "" "NAME;DESCRIPTION" "SOURCES;LIBS;HEADERS;PC_REQUIRES" ${ARGN})
  add_library(${A_NAME} SHARED ${A_SOURCES})
  add_library(${A_NAME}_static STATIC ${A_SOURCES})
  set_target_properties(${A_NAME}_static PROPERTIES OUTPUT_NAME ${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  foreach(t ${A_NAME} ${A_NAME}_static)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/interfaces>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endforeach()
  foreach(l ${A_LIBS})
    if(TARGET ${l})
      target_link_libraries(${A_NAME} PUBLIC ${l})
      if(TARGET ${l}_static)
        target_link_libraries(${A_NAME}_static PUBLIC ${l}_static)
      else()
        target_link_libraries(${A_NAME}_static PUBLIC ${l})
      endif()
    else()
      target_link_libraries(${A_NAME} PUBLIC ${l})
      target_link_libraries(${A_NAME}_static PUBLIC ${l})
    endif()
  endforeach()
  install(TARGETS ${A_NAME} ${A_NAME}_static
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(A_HEADERS)
    install(FILES ${A_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
  # The pkg-config file finds the prefix from its own place, so that an
  # install under any --prefix works.
  file(RELATIVE_PATH PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" PC_UP "${PC_UP}")
  set(PC_NAME ${A_NAME})
  set(PC_DESCRIPTION "${A_DESCRIPTION}")
  set(PC_REQUIRES "${A_PC_REQUIRES}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# suite_tool(NAME name SOURCES ... [LIBS ...] [MAN page.1])
# An installed command-line tool with its manual page.
function(suite_tool)
  cmake_parse_arguments(A "" "NAME;MAN" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  install(TARGETS ${A_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(A_MAN)
    install(FILES ${A_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()

# suite_fuzzer(NAME name SOURCES ... [LIBS ...] CORPUS dir)
# Every fuzz target is built twice: as a replay program that feeds each file of
# its corpus to LLVMFuzzerTestOneInput (a ctest test in every configuration),
# and, with SUITE_FUZZ under clang, as a real libFuzzer binary.
function(suite_fuzzer)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT SUITE_TESTS)
    return()
  endif()
  add_executable(${A_NAME}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/harness/fuzz_replay.cc)
  target_link_libraries(${A_NAME}_replay PRIVATE ${A_LIBS})
  target_include_directories(${A_NAME}_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME fuzz_replay.${A_NAME} COMMAND ${A_NAME}_replay ${A_CORPUS})
  if(SUITE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${A_NAME}_fuzz ${A_SOURCES})
    target_compile_options(${A_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${A_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${A_NAME}_fuzz PRIVATE ${A_LIBS})
    target_include_directories(${A_NAME}_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# suite_test(NAME name SOURCES ... [LIBS ...])
# A GoogleTest program linked with the harness; each test case is a ctest test.
function(suite_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE testharness ${A_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()
