# Helpers shared by every folder of the project.
#
# Libraries and tools declared with these functions are installed, packaged
# (cmake/Packaging.cmake) and checked for their exported symbols without any
# further list to keep: each call records what it made in global properties.

# The install run path of a tool that links a project library: relative to the
# tool, so that an install under any --prefix finds its libraries, and left
# out when the libraries land in a directory the dynamic linker searches
# anyway (a packaged install under /usr).
file(RELATIVE_PATH SUITE_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set(SUITE_LIBDIR_IS_SYSTEM OFF)
foreach(d ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  if(d STREQUAL CMAKE_INSTALL_FULL_LIBDIR)
    set(SUITE_LIBDIR_IS_SYSTEM ON)
  endif()
endforeach()

# Reads the version macros PREFIX_VERSION_MAJOR/MINOR/PATCH of a public header
# and stops the configuration when they disagree with the project's version.
function(suite_check_header_version header)
  get_filename_component(base ${header} NAME_WE)
  string(TOUPPER ${base} prefix)
  file(STRINGS ${header} lines REGEX "^#define ${prefix}_VERSION_(MAJOR|MINOR|PATCH) ")
  set(found "")
  foreach(part MAJOR MINOR PATCH)
    set(value "")
    foreach(line ${lines})
      if(line MATCHES "^#define ${prefix}_VERSION_${part} +([0-9]+)")
        set(value ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(value STREQUAL "")
      message(FATAL_ERROR "${header} lacks ${prefix}_VERSION_${part}")
    endif()
    list(APPEND found ${value})
  endforeach()
  string(JOIN "." found ${found})
  if(NOT found STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${header} says version ${found}, the project is ${PROJECT_VERSION}")
  endif()
endfunction()

# suite_library(NAME name SOURCES ... [LIBS ...] [HEADERS ...] [DESCRIPTION text]
#               [PC_REQUIRES pkg-config names] [INTERFACE_LIBS names]
#               [ABI n] [MAN pages...]
#               [LIBS_PRIVATE linker flags] [DEV_DEPENDS Debian packages])
# The sources are compiled once, into the object library <name>_objects, which
# makes lib<name>.so.<ABI> (installed, with headers, a pkg-config file and
# section 3 manual pages) and the static lib<name>.a (target <name>_static)
# for the self-contained tool builds; tests and fuzz replays that need the
# internals link the objects or the static library.
#
# Only the C interface of the public HEADERS is exported from the shared
# library: the sources are compiled with hidden visibility, and every
# function those headers declare is given default visibility by a header
# that is force-included before the sources. Each public header carries
# <NAME>_VERSION_MAJOR/MINOR/PATCH equal to the project's version.
#
# ABI is the soname's version (default 1): raise it when a change breaks
# programs linked against the previous one. LIBS_PRIVATE is what a static
# link needs beyond the libraries of PC_REQUIRES (default -lstdc++ -lm).
# DEV_DEPENDS names the Debian -dev packages of the libraries in LIBS that
# are not the project's own.
#
# INTERFACE_LIBS names the project's libraries, among PC_REQUIRES, whose
# memory or handles the public interface hands out (libsigl's records are
# libzell blocks that the caller frees with zell_free): a program using
# the library calls them too, so they are in the pkg-config file's Requires
# (the others in Requires.private) and in the link interface of the CMake
# package's imported target <name>::<name>.
function(suite_library)
  cmake_parse_arguments(A "" "NAME;DESCRIPTION;ABI"
    "SOURCES;LIBS;HEADERS;PC_REQUIRES;INTERFACE_LIBS;MAN;LIBS_PRIVATE;DEV_DEPENDS" ${ARGN})
  # PC_REQUIRES may be given as one word with spaces.
  string(REPLACE " " ";" A_PC_REQUIRES "${A_PC_REQUIRES}")
  foreach(l ${A_INTERFACE_LIBS})
    if(NOT l IN_LIST A_PC_REQUIRES)
      message(FATAL_ERROR "lib${A_NAME}: INTERFACE_LIBS ${l} is not among PC_REQUIRES")
    endif()
  endforeach()
  if(NOT A_ABI)
    set(A_ABI 1)
  endif()
  if(NOT DEFINED A_LIBS_PRIVATE)
    set(A_LIBS_PRIVATE -lstdc++ -lm)
  endif()

  # The export header: the public declarations under default visibility.
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_exports.h)
  set(text "/* Made by cmake/Suite.cmake: the C interface of lib${A_NAME} is exported. */\n")
  string(APPEND text "#pragma GCC visibility push(default)\n")
  foreach(h ${A_HEADERS})
    suite_check_header_version(${h})
    get_filename_component(hn ${h} NAME)
    string(APPEND text "#include \"${hn}\"\n")
  endforeach()
  string(APPEND text "#pragma GCC visibility pop\n")
  file(CONFIGURE OUTPUT ${exports} CONTENT "${text}")

  add_library(${A_NAME}_objects OBJECT ${A_SOURCES})
  set_target_properties(${A_NAME}_objects PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${A_NAME}_objects PRIVATE -include ${exports})
  add_library(${A_NAME} SHARED $<TARGET_OBJECTS:${A_NAME}_objects>)
  add_library(${A_NAME}_static STATIC $<TARGET_OBJECTS:${A_NAME}_objects>)
  set_target_properties(${A_NAME}_static PROPERTIES OUTPUT_NAME ${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES VERSION ${A_ABI}.0.0 SOVERSION ${A_ABI})
  # The C++ standard library's templates keep default visibility wherever
  # they are instantiated; no C++ symbol is part of the interface, so none
  # is left in the dynamic symbol table.
  target_link_options(${A_NAME} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/c_interface_only.map)
  set_property(TARGET ${A_NAME} APPEND PROPERTY LINK_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/c_interface_only.map)
  foreach(t ${A_NAME}_objects ${A_NAME} ${A_NAME}_static)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/interfaces>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endforeach()
  target_include_directories(${A_NAME}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set(runtime_deps "")
  set(dev_deps ${A_DEV_DEPENDS})
  foreach(l ${A_LIBS})
    if(TARGET ${l})
      target_link_libraries(${A_NAME} PUBLIC ${l})
      if(TARGET ${l}_objects)
        # Only its usage requirements: a program linking these objects
        # links the other library's objects or library itself.
        target_link_libraries(${A_NAME}_objects PUBLIC ${l}_objects)
      else()
        target_link_libraries(${A_NAME}_objects PUBLIC ${l})
      endif()
      if(TARGET ${l}_static)
        target_link_libraries(${A_NAME}_static PUBLIC ${l}_static)
      else()
        target_link_libraries(${A_NAME}_static PUBLIC ${l})
      endif()
      get_property(dep_package GLOBAL PROPERTY SUITE_PACKAGE_${l})
      if(dep_package)
        list(APPEND runtime_deps ${l})
        list(APPEND dev_deps ${dep_package}-dev)
      endif()
    else()
      target_link_libraries(${A_NAME} PUBLIC ${l})
      target_link_libraries(${A_NAME}_objects PUBLIC ${l})
      target_link_libraries(${A_NAME}_static PUBLIC ${l})
    endif()
  endforeach()

  # Debian names: lib<name><abi> for the shared library, lib<name>-dev for
  # the rest ("-" before an ABI that would follow a digit; no "_").
  string(REPLACE "_" "-" package lib${A_NAME})
  if(package MATCHES "[0-9]$")
    set(runtime_package ${package}-${A_ABI})
  else()
    set(runtime_package ${package}${A_ABI})
  endif()
  set_property(GLOBAL APPEND PROPERTY SUITE_LIBRARIES ${A_NAME})
  set_property(GLOBAL PROPERTY SUITE_PACKAGE_${A_NAME} ${package})
  set_property(GLOBAL PROPERTY SUITE_RUNTIME_PACKAGE_${A_NAME} ${runtime_package})
  set_property(GLOBAL PROPERTY SUITE_DESCRIPTION_${A_NAME} "${A_DESCRIPTION}")
  set_property(GLOBAL PROPERTY SUITE_LIB_DEPS_${A_NAME} ${runtime_deps})
  set_property(GLOBAL PROPERTY SUITE_DEV_DEPENDS_${A_NAME} ${dev_deps})
  set_property(GLOBAL PROPERTY SUITE_HEADERS_${A_NAME} ${A_HEADERS})

  install(TARGETS ${A_NAME}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT ${runtime_package} NAMELINK_COMPONENT ${package}-dev)
  install(TARGETS ${A_NAME}_static
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${package}-dev)
  if(A_HEADERS)
    install(FILES ${A_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${package}-dev)
  endif()
  foreach(page ${A_MAN})
    suite_install_man(${page} ${package}-dev)
  endforeach()
  # The pkg-config file finds the prefix from its own place, so that an
  # install under any --prefix works; a system install (a distribution's
  # package) names its prefix plainly, and a scratch root that unpacks it is
  # reached with PKG_CONFIG_SYSROOT_DIR.
  if(SUITE_LIBDIR_IS_SYSTEM)
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
    string(REGEX REPLACE "/$" "" PC_UP "${PC_UP}")
    set(PC_PREFIX "\${pcfiledir}/${PC_UP}")
  endif()
  file(RELATIVE_PATH PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  file(RELATIVE_PATH PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  set(PC_NAME ${A_NAME})
  set(PC_DESCRIPTION "${A_DESCRIPTION}")
  set(private_requires ${A_PC_REQUIRES})
  if(A_INTERFACE_LIBS)
    list(REMOVE_ITEM private_requires ${A_INTERFACE_LIBS})
  endif()
  string(JOIN " " PC_REQUIRES ${A_INTERFACE_LIBS})
  string(JOIN " " PC_REQUIRES_PRIVATE ${private_requires})
  string(JOIN " " PC_LIBS_PRIVATE ${A_LIBS_PRIVATE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${package}-dev)
  suite_library_cmake_package(${A_NAME} ${package}-dev "${A_INTERFACE_LIBS}")
endfunction()

# suite_library_cmake_package(name component interface_libs)
# The CMake package files of a library, beside its pkg-config file:
# find_package(<name> CONFIG) defines the imported target <name>::<name>,
# the shared library with its header directory, linking the <lib>::<lib>
# targets of the interface libraries (found the same way). Paths are
# relative to the files' own place, so that any --prefix works.
function(suite_library_cmake_package name component interface_libs)
  include(CMakePackageConfigHelpers)
  set(CFG_NAME ${name})
  set(CFG_LIBRARY ${CMAKE_INSTALL_LIBDIR}/${CMAKE_SHARED_LIBRARY_PREFIX}${name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  set(CFG_DEPENDENCIES "")
  set(CFG_INTERFACE "")
  foreach(l ${interface_libs})
    string(APPEND CFG_DEPENDENCIES "find_dependency(${l} ${PROJECT_VERSION} CONFIG)\n")
    list(APPEND CFG_INTERFACE ${l}::${l})
  endforeach()
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/cmake-package-${name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/library-config.cmake.in
    ${out}/${name}-config.cmake INSTALL_DESTINATION ${dir}
    PATH_VARS CFG_LIBRARY CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${out}/${name}-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/${name}-config.cmake ${out}/${name}-config-version.cmake
          DESTINATION ${dir} COMPONENT ${component})
endfunction()

# suite_install_man(page component)
# Installs a manual page into the section its file name ends with.
function(suite_install_man page component)
  if(NOT page MATCHES "\\.([1-8])$")
    message(FATAL_ERROR "${page}: a manual page's name ends with its section")
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1}
          COMPONENT ${component})
endfunction()

# True in OUT when the target, or a library it links (to any depth), is a
# shared library of the project.
function(suite_links_project_shared target out)
  set(result OFF)
  set(todo ${target})
  set(seen "")
  list(LENGTH todo n)
  while(n GREATER 0)
    list(POP_FRONT todo t)
    list(LENGTH todo n)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_property(is_suite_lib GLOBAL PROPERTY SUITE_PACKAGE_${t})
    if(type STREQUAL "SHARED_LIBRARY" AND is_suite_lib)
      set(result ON)
      break()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${libs} ${ilibs})
      if(l MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(l ${CMAKE_MATCH_1})
      endif()
      if(TARGET ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
    list(LENGTH todo n)
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# suite_tool(NAME name SOURCES ... [LIBS ...] [MAN pages...])
# An installed command-line tool with its manual pages (any section), part of
# the package named after the project (component ${PROJECT_NAME}). It gets an install run path only when it links a shared
# library of the project and the libraries go where the dynamic linker does
# not look by itself; tools that link none carry no run path.
function(suite_tool)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS;MAN" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  install(TARGETS ${A_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${PROJECT_NAME})
  foreach(page ${A_MAN})
    suite_install_man(${page} ${PROJECT_NAME})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SUITE_TOOLS ${A_NAME})
  # Whether it needs a run path is known once every library is declared:
  # cmake/Packaging.cmake calls suite_set_tool_rpaths at the end.
endfunction()

# Gives every tool, and every library that links another of the project's,
# its install run path (see suite_tool), and records the
# shared libraries of the project the tools need, for the package's
# dependencies.
function(suite_set_tool_rpaths)
  get_property(tools GLOBAL PROPERTY SUITE_TOOLS)
  foreach(t ${tools})
    suite_links_project_shared(${t} links)
    if(links AND NOT SUITE_LIBDIR_IS_SYSTEM)
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/${SUITE_BIN_TO_LIB}")
    else()
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "")
    endif()
  endforeach()
  # A library that links another of the project's (libvyr links libkiv)
  # finds it beside itself: a tool's run path serves only the tool's own
  # direct dependencies, and a program may link the one library alone.
  get_property(libraries GLOBAL PROPERTY SUITE_LIBRARIES)
  foreach(l ${libraries})
    get_property(deps GLOBAL PROPERTY SUITE_LIB_DEPS_${l})
    if(deps AND NOT SUITE_LIBDIR_IS_SYSTEM)
      set_target_properties(${l} PROPERTIES INSTALL_RPATH "$ORIGIN")
    else()
      set_target_properties(${l} PROPERTIES INSTALL_RPATH "")
    endif()
  endforeach()
endfunction()

# suite_fuzzer(NAME name SOURCES ... [LIBS ...] CORPUS dir)
# Every fuzz target is built twice: as a replay program that feeds each file of
# its corpus to LLVMFuzzerTestOneInput (a ctest test in every configuration),
# and, with SUITE_FUZZ under clang, as a real libFuzzer binary. Code under
# test comes in through LIBS (a library's <name>_objects holds all of it,
# instrumented for coverage in the SUITE_FUZZ build).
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

# suite_test(NAME name SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...])
# A GoogleTest program linked with the harness; each test case is a ctest test.
# LABELS marks what the program needs beyond an ordinary user's machine:
# root, netns (network namespaces; implies root) or cluster, so that
# `ctest -LE 'root|cluster'` runs what anyone can.
function(suite_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE testharness ${A_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${A_TIMEOUT})
  if("netns" IN_LIST A_LABELS AND NOT "root" IN_LIST A_LABELS)
    list(APPEND A_LABELS root)
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if(A_LABELS)
    # gtest_discover_tests passes a property's value on as one word only:
    # the labels are set by a script of their own, run by ctest after the
    # one that lists the program's tests in <name>_TESTS.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake)
    file(WRITE ${script}
      "if(${A_NAME}_TESTS)\n"
      "  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# suite_subdirectories(dir... [OPTIONAL dir...])
# Adds the folders in order; each must have a CMakeLists.txt, except those
# after OPTIONAL, which take part once they have one.
macro(suite_subdirectories)
  cmake_parse_arguments(SUITE_DIRS "" "" "OPTIONAL" ${ARGN})
  foreach(dir ${SUITE_DIRS_UNPARSED_ARGUMENTS})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt is missing")
    endif()
    add_subdirectory(${dir})
  endforeach()
  foreach(dir ${SUITE_DIRS_OPTIONAL})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()
