# SPDX-License-Identifier: Apache-2.0
# The Debian packages, cut by CPack from the install (`cpack -G DEB` in a
# tree configured for the prefix /usr; scripts/packages.sh builds and checks
# them): libdrulogger, the library and its stand-ins, at the build's word
# size (amd64 or i386); libdrulogger-dev, its header, CMake package and
# pkg-config file; drulogger-tools, what a user runs, from the 64-bit build.
# Each package's dependencies on other packages are read from its binaries
# (dpkg-shlibdeps); the development files name the platform's too.
set(CPACK_PACKAGE_NAME drulogger)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "DruLogger developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib ${CMAKE_BINARY_DIR}/platform
    ${CMAKE_BINARY_DIR}/hostsim)
set(CPACK_COMPONENTS_ALL library development)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  if(TARGET druipc)
    list(APPEND CPACK_COMPONENTS_ALL tools)
  endif()
endif()

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libdrulogger)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
string(CONCAT CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "GL ES transport library of an Android guest\n"
    "Carries each GL ES / EGL encoder thread's command stream to the host\n"
    "renderer over a shared-memory device, and its replies back; with the\n"
    "host build's stand-ins of the platform libraries it needs.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdrulogger-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "android-liblog-dev, android-libutils-dev")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "GL ES transport library of an Android guest: development files\n"
    "The public header, the CMake package (DruLogger::DruLogger) and the\n"
    "pkg-config file (DruLogger).")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME drulogger-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "GL ES transport library of an Android guest: its tools\n"
    "druipc plays command streams and recorded GL ES applications through the\n"
    "library against a user-space device and its host process, druhost.")
set(CPACK_COMPONENT_TOOLS_DEPENDS library)
# Each package carries the licence where Debian looks for it.
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} c)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${c}_PACKAGE_NAME}
          RENAME copyright COMPONENT ${component})
endforeach()
include(CPack)
