# Install rules and the Debian packages built from them (CPack).
#
#   cmake --install build [--prefix /usr] [--strip]   (DESTDIR honoured)
#
# Two components: "server" (zebServer, its service unit, PAM, defaults,
# logrotate and tmpfiles.d files) and "client" (zebbuild, zebMKSecure,
# zebgencat, bash completion). Only the programs are installed: tests,
# benchmarks and fuzz targets never are.
#
# The files of /etc are read there only (PAM, logrotate, /etc/default), so
# they go to /etc whatever the prefix; the unit, the tmpfiles.d entry and
# everything else follow the prefix (systemd also reads /usr/local/lib).

include(GNUInstallDirs)

set(QX_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)

install(TARGETS zebServer RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
install(TARGETS zebbuild zebMKSecure zebgencat
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
# zebbuild's TLS module, where zebbuild looks for it (client/CMakeLists.txt).
install(TARGETS zebbuild_tls LIBRARY DESTINATION ${QX_TLS_MODULE_DIR} COMPONENT client)

install(FILES ${PROJECT_SOURCE_DIR}/man/zebServer.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/man/zebbuild.1 ${PROJECT_SOURCE_DIR}/man/zebMKSecure.1
              ${PROJECT_SOURCE_DIR}/man/zebgencat.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)

install(FILES ${QX_DEPLOY_DIR}/pam/zebserver DESTINATION /etc/pam.d COMPONENT server)
install(FILES ${QX_DEPLOY_DIR}/default/zebserver DESTINATION /etc/default COMPONENT server)
install(FILES ${QX_DEPLOY_DIR}/logrotate/zebserver DESTINATION /etc/logrotate.d
        COMPONENT server)
install(FILES ${QX_DEPLOY_DIR}/tmpfiles/zebserver.conf
        DESTINATION lib/tmpfiles.d COMPONENT server)
install(FILES ${QX_DEPLOY_DIR}/bash-completion/zebbuild
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT client)
install(FILES ${QX_DEPLOY_DIR}/bash-completion/zebServer
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT server)
# The balancer's configuration for a pool of servers, an example to adapt.
install(FILES ${QX_DEPLOY_DIR}/haproxy/zebserver.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zeb-server/examples RENAME haproxy-zebserver.cfg
        COMPONENT server)

# The unit starts /usr/sbin/zebServer; under another prefix it starts the
# program installed there. Written at install time, when the prefix of
# "cmake --install --prefix" is known.
set(QX_UNIT_SOURCE ${QX_DEPLOY_DIR}/systemd/zebserver.service)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install_unit.cmake @ONLY CONTENT [[
set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(READ "@QX_UNIT_SOURCE@" unit)
string(REPLACE "/usr/sbin/zebServer" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_SBINDIR@/zebServer"
       unit "${unit}")
message(STATUS "Installing: ${unit_dir}/zebserver.service")
file(MAKE_DIRECTORY "${unit_dir}")
file(WRITE "${unit_dir}/zebserver.service" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/zebserver.service")
]])
install(SCRIPT ${CMAKE_BINARY_DIR}/install_unit.cmake COMPONENT server)
