# The Debian package, built with `cpack` from a configured and built tree
# (scripts/package). Its run-time dependencies are computed from the installed
# binaries by dpkg-shlibdeps, never listed by hand. libdivecomputer is loaded at
# run time if present, so it is not one of them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvane-agent)
set(CPACK_PACKAGE_VERSION 1.0.3)
set(CPACK_PACKAGE_VENDOR "Sorvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dive computer download and upload agent for the Sorvane dive log")
set(CPACK_PACKAGE_DESCRIPTION
    "SorvaneAgent sits in the system tray, notices when the cable of a known dive computer is\n"
    "plugged in, downloads the dives (Suunto Vyper family and Mares M2 built in, other computers\n"
    "through libdivecomputer when it is installed) and uploads them to the Sorvane dive log.\n"
    "The package also holds sorvane-cli, the same agent on the command line.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "SorvaneAgent developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Bluetooth LE dive computers are reached through BlueZ; without it only they are missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
# Reloads udev's rules after install and removal, where udev runs.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
