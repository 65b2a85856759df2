# Installation: headers, the six libraries, the rpcwire command and its manual page, a CMake
# package and rpcwire.pc; on Linux also the systemd unit of the proxy service and its settings.
#
#   cmake --install build/default --prefix /opt/rpcwire     (Linux)
#   cmake --install build/windows --prefix C:/rpcwire       (Windows: DLLs and rpcwire.exe in bin/)
#   cpack --config build/<preset>/CPackConfig.cmake          (a .tar.gz, or a .zip for Windows)
#   cpack -G DEB --config build/package/CPackConfig.cmake   (a Debian package; configure that
#                                                            build with CMAKE_INSTALL_PREFIX=/usr,
#                                                            as scripts/package-test.sh does)
include(CMakePackageConfigHelpers)

# Who answers for the packages: the Debian package's Maintainer and its copyright file's contact.
set(RPCWIRE_MAINTAINER "rpcwire maintainers <maintainers@rpcwire.org>")

# The service's settings live in /etc for a system install (prefix /usr), else under the prefix,
# as GNUInstallDirs has it.
set(RPCWIRE_ETC_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/rpcwire)

set(RPCWIRE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/rpcwire CACHE STRING
    "Where the CMake package files of rpcwire go, relative to the prefix")

# rpcwire.hpp is the C++17 interface over the C one, header-only: it needs nothing more.
install(FILES include/rpcwire.h include/rpcwire_proxy.h include/rpcwire.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

# The five platform libraries have short, generic names (libkvstore.so, libjournal.so, the last
# two without a version), which another package may well own in the system's library folder. On
# Linux they live in a folder of rpcwire's own below it, lib/rpcwire, found through the run
# paths: librpcwire's ($ORIGIN/rpcwire), the command's, and their own ($ORIGIN, where osbase
# also loads kvstore and journal from). On Windows they stay beside rpcwire.dll in bin/, where
# the loader looks.
set(RPCWIRE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/rpcwire)

# rpcwire links osbase and conx privately, so a consumer compiles and links against rpcwire
# alone; they are in the export set anyway so the imported rpcwire knows its run-time
# dependencies (CMake passes -rpath-link for them when a consumer links).
install(TARGETS rpcwire EXPORT rpcwireTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
# Nothing links them but rpcwire, so no development link (libosbase.so) is installed for them.
install(TARGETS osbase conx EXPORT rpcwireTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${RPCWIRE_PRIVATE_LIBDIR} COMPONENT runtime NAMELINK_SKIP
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
# kvstore, journal and tlsengine are no part of the interface: rpcwire loads them by name at run
# time from osbase's directory: lib/rpcwire on Linux, bin/ with the DLLs on Windows. Their import
# libraries are of no use to anyone. Without tlsengine an installed rpcwire could make no "tls:"
# channel and start no TLS proxy.
install(TARGETS kvstore journal tlsengine
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${RPCWIRE_PRIVATE_LIBDIR} COMPONENT runtime
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel EXCLUDE_FROM_ALL)
if(NOT WIN32)
  set_target_properties(rpcwire PROPERTIES INSTALL_RPATH "$ORIGIN/rpcwire")
endif()

if(TARGET rpcwire_cli)
  install(TARGETS rpcwire_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME rpcwire-command.md
          COMPONENT runtime)
  configure_file(tools/rpcwire.1.in ${PROJECT_BINARY_DIR}/rpcwire.1 @ONLY)
  # Installed compressed where man reads compressed pages, as Debian's policy asks; gzip -n
  # leaves the name and time out, so the same page packs to the same bytes.
  find_program(RPCWIRE_GZIP gzip)
  if(NOT WIN32 AND RPCWIRE_GZIP)
    execute_process(COMMAND ${RPCWIRE_GZIP} -9nc ${PROJECT_BINARY_DIR}/rpcwire.1
                    OUTPUT_FILE ${PROJECT_BINARY_DIR}/rpcwire.1.gz RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
      message(FATAL_ERROR "gzip of the manual page failed: ${gzip_status}")
    endif()
    set(man_page ${PROJECT_BINARY_DIR}/rpcwire.1.gz)
  else()
    set(man_page ${PROJECT_BINARY_DIR}/rpcwire.1)
  endif()
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  if(NOT WIN32)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(etc_destination ${RPCWIRE_ETC_DIR})
    else()
      set(etc_destination ${CMAKE_INSTALL_SYSCONFDIR}/rpcwire)
    endif()
    configure_file(tools/packaging/rpcwire-proxy.service.in
                   ${PROJECT_BINARY_DIR}/rpcwire-proxy.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/rpcwire-proxy.service
            DESTINATION lib/systemd/system COMPONENT runtime)
    install(FILES tools/packaging/rpcwire.ini DESTINATION ${etc_destination} COMPONENT runtime)
  endif()
endif()
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
if(NOT WIN32)
  # The copyright file a Debian package must carry, in the machine-readable format, with the
  # licence's text.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
  string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_text}")
  string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: rpcwire\n"
       "Upstream-Contact: ${RPCWIRE_MAINTAINER}\n"
       "\n"
       "Files: *\n"
       "Copyright: ${CMAKE_MATCH_1}\n"
       "License: Expat\n"
       " ${license_body}\n")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT runtime)
  # A native package's changelog in Debian's format, compressed as man pages are; the project's
  # own history is CHANGELOG.md beside it.
  if(RPCWIRE_GZIP)
    string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog
         "rpcwire (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
         "  * Release ${PROJECT_VERSION}; the changes are in CHANGELOG.md.\n\n"
         " -- ${RPCWIRE_MAINTAINER}  ${changelog_date}\n")
    execute_process(COMMAND ${RPCWIRE_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
                    OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT runtime)
  endif()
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
set(CPACK_PACKAGE_CONTACT "${RPCWIRE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ)
  # `cpack -G DEB`: one package with the libraries, headers, the command, its manual page, the
  # CMake package, rpcwire.pc and the service, named rpcwire_<version>_<arch>.deb.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Stripped, as Debian ships programs and libraries.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  # libssl3 for lib/rpcwire/libtlsengine.so, the only module that imports OpenSSL.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3 (>= 3.0.0)")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A C and C++ library (librpcwire.so, plain C interface) for named calls
between processes over TCP, the rpcwire command, and the rpcwire-proxy service
(installed, not enabled).")
  # dpkg keeps an edited settings file on upgrade and removal, and refreshes the linker cache.
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${RPCWIRE_ETC_DIR}/rpcwire.ini\n")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
  # shlibs: a package built against librpcwire depends on this one. Only librpcwire: the platform
  # libraries in lib/rpcwire are private, nothing else links them. (CPack's own shlibs would list
  # them too and add ldconfig calls the trigger above already makes.)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/shlibs
       "librpcwire ${PROJECT_VERSION_MAJOR} rpcwire (>= ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_BINARY_DIR}/debian/triggers;${PROJECT_BINARY_DIR}/debian/shlibs")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/conffiles")
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
