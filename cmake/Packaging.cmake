# Debian packages with CPack (./run package): the tools in one package, and
# for every library declared with suite_library a runtime package
# lib<name><abi> and a development package lib<name>-dev. Everything comes
# from what suite_library and suite_tool recorded; nothing to list here.
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages: the libraries then
# land in the multiarch directory and the tools need no run path.

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The adminsuite developers")
set(CPACK_PACKAGE_CONTACT "The adminsuite developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries here; the dependencies on
# their packages are written below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# The copyright file of every package names the licence in Debian's
# machine-readable form.
set(copyright ${CMAKE_BINARY_DIR}/copyright)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(STRIP "${license_text}" license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_text}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license_body "${license_body}")
file(WRITE ${copyright}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${PROJECT_NAME}\n\n"
  "Files: *\n"
  "Copyright: The adminsuite developers\n"
  "License: BSD-2-Clause\n"
  " ${license_body}\n")

set(version_dep "(= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
function(suite_package component package summary description depends)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_DESCRIPTION "${summary}\n${description}\n Licence: BSD-2-Clause."
      PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  install(FILES ${copyright} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endfunction()

set(components tools)
set(tool_depends "")
get_property(libraries GLOBAL PROPERTY SUITE_LIBRARIES)
get_property(tools GLOBAL PROPERTY SUITE_TOOLS)
foreach(lib ${libraries})
  get_property(package GLOBAL PROPERTY SUITE_PACKAGE_${lib})
  get_property(runtime GLOBAL PROPERTY SUITE_RUNTIME_PACKAGE_${lib})
  get_property(summary GLOBAL PROPERTY SUITE_DESCRIPTION_${lib})
  get_property(lib_deps GLOBAL PROPERTY SUITE_LIB_DEPS_${lib})
  get_property(dev_deps GLOBAL PROPERTY SUITE_DEV_DEPENDS_${lib})
  set(runtime_depends "")
  foreach(d ${lib_deps})
    get_property(p GLOBAL PROPERTY SUITE_RUNTIME_PACKAGE_${d})
    list(APPEND runtime_depends "${p} ${version_dep}")
  endforeach()
  string(JOIN ", " runtime_depends ${runtime_depends})
  suite_package(${runtime} ${runtime} "${summary}"
    " The shared library lib${lib} of ${PROJECT_NAME}." "${runtime_depends}")
  set(dev_depends "${runtime} ${version_dep}")
  list(APPEND dev_depends ${dev_deps})
  string(JOIN ", " dev_depends ${dev_depends})
  suite_package(${package}-dev ${package}-dev "${summary} (development files)"
    " Headers, static library, pkg-config file and manual pages of lib${lib}." "${dev_depends}")
  list(APPEND components ${runtime} ${package}-dev)
  # Tools linking this library depend on its runtime package.
  foreach(t ${tools})
    get_target_property(direct ${t} LINK_LIBRARIES)
    if(lib IN_LIST direct)
      list(APPEND tool_depends "${runtime} ${version_dep}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES tool_depends)
string(JOIN ", " tool_depends ${tool_depends})
string(JOIN ", " tool_list ${tools})
suite_package(tools ${PROJECT_NAME} "Server administration tools"
  " ${tool_list}." "${tool_depends}")

set(CPACK_COMPONENTS_ALL ${components})
include(CPack)
