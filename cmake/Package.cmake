# The Debian packages, made by CPack's DEB generator from this build tree:
#   cmake --build BUILD --target package   → BUILD/packages/*.deb
# one package per install component of cmake/Install.cmake: brevock-aio (the
# system) and brevock-aio-standins (the stand-ins). They are made from the
# tree that the tests build anyway; a package build of its own would compile
# everything once more. docs/packaging.md explains the choices.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The Debian packages need a tree configured for /usr; this one is for ${CMAKE_INSTALL_PREFIX}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${BREVOCK_SYSTEM_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brevock AIO maintainers")
set(CPACK_PACKAGE_CONTACT "Brevock AIO maintainers <maintainers@users.noreply.c-seed-85bd4549.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL system standins)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${BREVOCK_SYSTEM_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SYSTEM_PACKAGE_NAME ${BREVOCK_SYSTEM_PACKAGE})
set(CPACK_DEBIAN_SYSTEM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SYSTEM_DESCRIPTION "support software for Brevock Z417-Z619 Series printer-scanners
The programs that sit beside the maker's applications for the Brevock
Z417-Z619 Series printer-scanners:
 - buttonmonitor, a systemd user service that reads the device's panel
   buttons over USB (hidraw, with a udev rule giving the user at the seat
   access), takes the network side's device events, and turns scan requests
   into events for the scan application, launching it when needed;
 - KestrioLauncher, which brings the scan application up;
 - utilitylauncher, which starts the printer utility or brings it forward;
 - brevock-defaults and brevock-netevent, to look at the shared preference
   values and to send network events by hand.")

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME ${BREVOCK_STANDINS_PACKAGE})
set(CPACK_DEBIAN_STANDINS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "${BREVOCK_SYSTEM_PACKAGE} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_STANDINS_DESCRIPTION "stand-ins for trying the Brevock Z417-Z619 Series software
Stand-ins for what lies around the Brevock Z417-Z619 Series programs, so
that they can be tried and tested on a machine without the device or the
maker's software: a simulated USB device (devicesim), an application that
records the events it receives (peerapp), the maker's scanner library, the
AppleScript runner, and a script that lays them out in a system root of
their own. Nothing of it is on the PATH, and installing it changes nothing
of the installed system.")

include(CPack)
