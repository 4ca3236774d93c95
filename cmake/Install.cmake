# What `cmake --install BUILD --prefix PREFIX` lays out, in two components;
# cmake/Package.cmake makes one Debian package of each.
#
# system (package brevock-aio), what a machine with the device needs:
#   PREFIX/bin/KestrioLauncher
#   PREFIX/bin/{brevock-defaults,brevock-netevent}   links to the tools below
#   PREFIX/libexec/brevock/{defaults,netevent,scanclipboard}
#   PREFIX/libexec/buttonmonitor.app/Contents/{Info.plist,MacOS/buttonmonitor,Resources/…}
#   PREFIX/libexec/utilitylauncher.app/Contents/{Info.plist,MacOS/utilitylauncher,Resources/…}
#   PREFIX/lib/brevock/root/…                        the system root (BREVOCK_ROOT_DIR):
#       System/Library/Frameworks/System.framework, bin/ps -> /bin/ps, tmp -> /tmp,
#       Library/Printers/Brevock/2007/Brevock Kestrio.app (the scan receiver;
#       PREFIX/bin/scanreceiver links to it)
#   PREFIX/lib/systemd/user/buttonmonitor.service
#   PREFIX/lib/udev/rules.d/70-brevock-aio.rules
#   PREFIX/share/applications/com.brevock.aio.utilitylauncher.desktop
#   PREFIX/share/man/man1/…                          (cmake/ManPages.cmake)
#   PREFIX/share/doc/brevock-aio/{README.md,copyright,changelog.Debian.gz}
#
# standins (package brevock-aio-standins), for trying and testing the system
# without the maker's software; nothing of it is on the PATH:
#   PREFIX/lib/brevock/standins/bin/{peerapp,devicesim,osascript}
#   PREFIX/lib/brevock/standins/Z417-Z619ScannerLib.bundle
#   PREFIX/lib/brevock/standins/install-standins.sh
#   PREFIX/share/man/man1/…, man7/brevock-standins.7.gz
#   PREFIX/share/doc/brevock-aio-standins/{copyright,changelog.Debian.gz}
#
# The stand-ins are put at the outside applications' paths under a system root
# by install-standins.sh, or at install time with -DBREVOCK_INSTALL_STANDINS=ON
# and -DBREVOCK_SYSTEM_ROOT=DIR.
#
# The Kestrio application's place ("/Library/Printers/Brevock/2007/Brevock
# Kestrio.app") takes either the scan receiver, which really scans, or the
# peerapp stand-in, which only records the events. The system's own root
# (BREVOCK_ROOT_DIR) always holds the receiver there; in a root that
# install-standins.sh lays out, -DBREVOCK_KESTRIO=scanreceiver (the default) or
# peerapp chooses, as its --kestrio option does.
option(BREVOCK_INSTALL_STANDINS "Also install the stand-ins under BREVOCK_SYSTEM_ROOT" OFF)
set(BREVOCK_SYSTEM_ROOT "" CACHE PATH "System root that receives the stand-ins (PLATFORM_ROOT of the installed system)")
set(BREVOCK_KESTRIO "scanreceiver" CACHE STRING "What install-standins.sh puts at the Kestrio application's place: scanreceiver or peerapp")
set_property(CACHE BREVOCK_KESTRIO PROPERTY STRINGS scanreceiver peerapp)
if(NOT BREVOCK_KESTRIO MATCHES "^(scanreceiver|peerapp)$")
  message(FATAL_ERROR "BREVOCK_KESTRIO must be scanreceiver or peerapp")
endif()

set(BREVOCK_APP_DIR libexec)
set(BREVOCK_TOOL_DIR libexec/brevock)
set(BREVOCK_STANDINS_DIR lib/brevock/standins)
set(BREVOCK_SYSTEM_PACKAGE brevock-aio)
set(BREVOCK_STANDINS_PACKAGE brevock-aio-standins)
# A rule that names no component belongs to the system.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME system)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Symbolic links that the install copies as they are; made here, in the build
# tree, where they may point at nothing.
set(BREVOCK_LINK_DIR ${CMAKE_BINARY_DIR}/install-links)
function(brevock_link name target)
  get_filename_component(parent ${BREVOCK_LINK_DIR}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${target} ${BREVOCK_LINK_DIR}/${name} SYMBOLIC)
endfunction()

# brevock_install_template(TEMPLATE DESTINATION COMPONENT): installs a file
# written at install time, when the prefix is known, from a template in
# packaging/ whose @PREFIX@ becomes the prefix.
function(brevock_install_template template destination component)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/${template}\" text)
    string(REPLACE \"@PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    message(STATUS \"Installing: \${target}\")
    file(WRITE \"\${target}\" \"\${text}\")
  " COMPONENT ${component})
endfunction()

# brevock_install_program_as(TARGET DIRECTORY NAME COMPONENT): the target's
# program installed as DIRECTORY/NAME, as a bundle's executable carries the
# bundle's name; stripped when the install strips (CPack's does).
function(brevock_install_program_as target directory name component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION "${directory}" RENAME "${name}" COMPONENT ${component})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${directory}/${name}\")
    endif()
  " COMPONENT ${component})
endfunction()

# ---------------------------------------------------------------- system

if(TARGET buttonmonitor)
  set(contents ${BREVOCK_APP_DIR}/buttonmonitor.app/Contents)
  install(TARGETS buttonmonitor RUNTIME DESTINATION ${contents}/MacOS COMPONENT system)
  install(FILES ${CMAKE_SOURCE_DIR}/buttonmonitor/Info.plist DESTINATION ${contents} COMPONENT system)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/buttonmonitor/resources/ DESTINATION ${contents}/Resources COMPONENT system)
  # The unit names the daemon where this install put it.
  brevock_install_template(buttonmonitor.service.in lib/systemd/user/buttonmonitor.service system)
endif()

if(TARGET utilitylauncher)
  set(contents ${BREVOCK_APP_DIR}/utilitylauncher.app/Contents)
  install(TARGETS utilitylauncher RUNTIME DESTINATION ${contents}/MacOS COMPONENT system)
  install(FILES ${CMAKE_SOURCE_DIR}/utilitylauncher/Info.plist DESTINATION ${contents} COMPONENT system)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/utilitylauncher/Resources/ DESTINATION ${contents}/Resources COMPONENT system)
  brevock_install_template(com.brevock.aio.utilitylauncher.desktop.in
                           share/applications/com.brevock.aio.utilitylauncher.desktop system)
endif()

if(TARGET KestrioLauncher)
  install(TARGETS KestrioLauncher RUNTIME DESTINATION bin COMPONENT system)
endif()

# The user tools keep their own names in the tool folder and are on the PATH
# as brevock-NAME: Debian has a "defaults" of its own (GNUstep's), and the
# prefix keeps the generic names of both out of other packages' way.
foreach(tool defaults netevent)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${BREVOCK_TOOL_DIR} COMPONENT system)
    brevock_link(bin/brevock-${tool} ../${BREVOCK_TOOL_DIR}/${tool})
    install(FILES ${BREVOCK_LINK_DIR}/bin/brevock-${tool} DESTINATION bin COMPONENT system)
  endif()
endforeach()

# The scan receiver stands at the Kestrio application's place in the system
# root, and is on the PATH as scanreceiver for its commands.
if(TARGET scanreceiver)
  set(kestrio "${BREVOCK_ROOT_DIR}/Library/Printers/Brevock/2007/Brevock Kestrio.app/Contents")
  brevock_install_program_as(scanreceiver "${kestrio}/MacOS" "Brevock Kestrio" system)
  install(FILES ${CMAKE_SOURCE_DIR}/scanreceiver/Info.plist DESTINATION "${kestrio}" COMPONENT system)
  brevock_link(bin/scanreceiver "../${kestrio}/MacOS/Brevock Kestrio")
  install(FILES ${BREVOCK_LINK_DIR}/bin/scanreceiver DESTINATION bin COMPONENT system)
endif()

# The receiver finds its clipboard server beside itself or at this path under
# the prefix given when the build was configured.
if(TARGET scanclipboard)
  install(TARGETS scanclipboard RUNTIME DESTINATION ${BREVOCK_SCANCLIPBOARD_DIR} COMPONENT system)
endif()

# The system root. System.framework is the platform's own: the daemon finds
# the C library's system() through it. The commands the programs name by
# platform path are the machine's.
if(TARGET systemframework)
  set(framework ${BREVOCK_ROOT_DIR}/System/Library/Frameworks/System.framework/Contents)
  install(TARGETS systemframework LIBRARY DESTINATION ${framework}/MacOS COMPONENT system)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/systemframework/Info.plist DESTINATION ${framework} COMPONENT system)
endif()
brevock_link(root/bin/ps /bin/ps)
install(FILES ${BREVOCK_LINK_DIR}/root/bin/ps DESTINATION ${BREVOCK_ROOT_DIR}/bin COMPONENT system)
# The machine's own folders where applications and users' files are, so that
# a platform path such as "/usr/bin/gimp" or "/home/…" (a destination
# application the user added, a file given by path) names the same file as on
# the machine. The platform's own folders (Library, System, Applications) are
# the root's.
foreach(folder tmp opt home root)
  brevock_link(root/${folder} /${folder})
  install(FILES ${BREVOCK_LINK_DIR}/root/${folder} DESTINATION ${BREVOCK_ROOT_DIR} COMPONENT system)
endforeach()
# Of the machine's /usr, the folders that hold programs (not all of /usr,
# which holds this root itself: a link to it would make the root contain
# itself). With the prefix /usr (the packages') each link stays within one
# top-level folder and is relative, as Debian's policy asks:
# /usr/lib/brevock/root/usr/bin is four levels below /usr.
foreach(folder bin sbin games libexec local share)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    brevock_link(root/usr/${folder} ../../../../${folder})
  else()
    brevock_link(root/usr/${folder} /usr/${folder})
  endif()
  install(FILES ${BREVOCK_LINK_DIR}/root/usr/${folder} DESTINATION ${BREVOCK_ROOT_DIR}/usr COMPONENT system)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-brevock-aio.rules DESTINATION lib/udev/rules.d COMPONENT system)

# Debian's documentation of each package: copyright, changelog, and for the
# system the README.
set(BREVOCK_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${BREVOCK_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/packaging/changelog' > '${BREVOCK_CHANGELOG_GZ}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(changelog_gz ALL DEPENDS ${BREVOCK_CHANGELOG_GZ})
foreach(component system standins)
  if(component STREQUAL "system")
    set(docdir share/doc/${BREVOCK_SYSTEM_PACKAGE})
    install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${docdir} COMPONENT system)
  else()
    set(docdir share/doc/${BREVOCK_STANDINS_PACKAGE})
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${BREVOCK_CHANGELOG_GZ} DESTINATION ${docdir} COMPONENT ${component})
endforeach()

# ---------------------------------------------------------------- standins

foreach(program peerapp devicesim osascript)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${BREVOCK_STANDINS_DIR}/bin COMPONENT standins)
  endif()
endforeach()
if(TARGET scannerlib)
  set(bundle ${BREVOCK_STANDINS_DIR}/Z417-Z619ScannerLib.bundle/Contents)
  install(TARGETS scannerlib LIBRARY DESTINATION ${bundle}/MacOS COMPONENT standins)
  install(FILES ${CMAKE_BINARY_DIR}/tools/scannerlib/Z417-Z619ScannerLib.bundle/Contents/Info.plist
          DESTINATION ${bundle} COMPONENT standins)
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/install-standins.sh DESTINATION ${BREVOCK_STANDINS_DIR} COMPONENT standins)

if(BREVOCK_INSTALL_STANDINS)
  if(NOT BREVOCK_SYSTEM_ROOT)
    message(FATAL_ERROR "BREVOCK_INSTALL_STANDINS needs BREVOCK_SYSTEM_ROOT")
  endif()
  install(CODE "
    execute_process(COMMAND \"${CMAKE_SOURCE_DIR}/scripts/install-standins.sh\" --kestrio ${BREVOCK_KESTRIO}
                            \"\$ENV{DESTDIR}${BREVOCK_SYSTEM_ROOT}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
                    RESULT_VARIABLE result)
    if(result)
      message(FATAL_ERROR \"install-standins.sh failed\")
    endif()
  " COMPONENT standins)
endif()
