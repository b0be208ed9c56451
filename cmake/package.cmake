# Debian packages from the install rules (cmake/install.cmake), one per
# component: zeb-server and zeb-client. scripts/package.sh builds them:
#
#   cpack -G DEB --config build/CPackConfig.cmake
#
# Library dependencies come from dpkg-shlibdeps; the server's maintainer
# scripts (deploy/debian) enable, start and stop the service as a Debian
# daemon's do, and the /etc files are conffiles.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeb)
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 8.0.2)  # the server's version
endif()
set(CPACK_PACKAGE_CONTACT "zeb maintainers <root@localhost>")
set(CPACK_STRIP_FILES ON)

# Install under DESTDIR with the final prefix, so that /etc stays /etc and
# the unit names /usr/sbin/zebServer.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zeb-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION [[remote build server
zebServer runs build commands sent by zebbuild clients, each build as the
user who logged on (PAM), in a build directory of its own, and sends back
the result and the output files. It runs as the systemd service zebserver,
with the settings of /etc/default/zebserver.]])
# The PAM file includes the common-* files of libpam-runtime.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libpam-runtime")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "logrotate")
file(WRITE ${CMAKE_BINARY_DIR}/deb/server/conffiles
     "/etc/default/zebserver\n/etc/logrotate.d/zebserver\n/etc/pam.d/zebserver\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/deb/server/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zeb-client)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION [[remote build client
zebbuild sends a build command or script and its files to a zebServer and
fetches the results; zebMKSecure keeps the passwords it uses; zebgencat
compiles translated message catalogs.]])

include(CPack)
