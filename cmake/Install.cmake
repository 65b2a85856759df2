# Installation: headers, the five libraries, the rpcwire command, a CMake package and rpcwire.pc.
#
#   cmake --install build/default --prefix /opt/rpcwire     (Linux)
#   cmake --install build/windows --prefix C:/rpcwire       (Windows: DLLs and rpcwire.exe in bin/)
#   cpack --config build/<preset>/CPackConfig.cmake          (a .tar.gz, or a .zip for Windows)
include(CMakePackageConfigHelpers)

set(RPCWIRE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/rpcwire CACHE STRING
    "Where the CMake package files of rpcwire go, relative to the prefix")

install(FILES include/rpcwire.h include/rpcwire_proxy.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

# rpcwire links osbase and conx privately, so a consumer compiles and links against rpcwire
# alone; they are in the export set anyway so the imported rpcwire knows its run-time
# dependencies (CMake passes -rpath-link for them when a consumer links).
install(TARGETS rpcwire osbase conx EXPORT rpcwireTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
# kvstore and journal are no part of the interface: rpcwire loads them by name at run time from
# its own directory. On Linux that is the library directory, on Windows the directory of the
# DLLs (bin/), which RUNTIME gives. Their import libraries are of no use to anyone.
install(TARGETS kvstore journal
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel EXCLUDE_FROM_ALL)

if(TARGET rpcwire_cli)
  install(TARGETS rpcwire_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME rpcwire-command.md
          COMPONENT runtime)
endif()

install(EXPORT rpcwireTargets NAMESPACE rpcwire:: FILE rpcwireTargets.cmake
        DESTINATION ${RPCWIRE_INSTALL_CMAKEDIR} COMPONENT devel)

configure_package_config_file(cmake/rpcwireConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/rpcwireConfig.cmake
                              INSTALL_DESTINATION ${RPCWIRE_INSTALL_CMAKEDIR})
# 0.x releases make no promise across minor versions; the SONAME carries the major only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rpcwireConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rpcwireConfig.cmake
              ${PROJECT_BINARY_DIR}/rpcwireConfigVersion.cmake
        DESTINATION ${RPCWIRE_INSTALL_CMAKEDIR} COMPONENT devel)

# pkg-config: the file finds its prefix from where it lies, so the tree may be moved.
set(RPCWIRE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH RPCWIRE_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${RPCWIRE_PC_DIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" RPCWIRE_PC_TO_PREFIX "${RPCWIRE_PC_TO_PREFIX}")
configure_file(cmake/rpcwire.pc.in ${PROJECT_BINARY_DIR}/rpcwire.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rpcwire.pc DESTINATION ${RPCWIRE_PC_DIR} COMPONENT devel)

# Archives of the installed tree: a ZIP for Windows, a .tar.gz elsewhere.
set(CPACK_PACKAGE_NAME rpcwire)
set(CPACK_PACKAGE_VENDOR "rpcwire")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
