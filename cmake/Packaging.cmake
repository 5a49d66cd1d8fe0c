# The Debian packages (debian/, built by `./run package`): the tools in the
# package named after the project, and for every library declared with
# suite_library a runtime package lib<name><abi> and a development package
# lib<name>-dev. Every install() names the package it belongs to as its
# COMPONENT; debian/rules installs each package from its component and
# checks that debian/control lists exactly the packages written here.

get_property(libraries GLOBAL PROPERTY SUITE_LIBRARIES)
set(packages ${PROJECT_NAME})
foreach(lib ${libraries})
  get_property(package GLOBAL PROPERTY SUITE_PACKAGE_${lib})
  get_property(runtime GLOBAL PROPERTY SUITE_RUNTIME_PACKAGE_${lib})
  list(APPEND packages ${runtime} ${package}-dev)
endforeach()
list(JOIN packages "\n" text)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packages.list CONTENT "${text}\n")
