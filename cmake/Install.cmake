# What `cmake --install BUILD --prefix PREFIX` lays out:
#   PREFIX/libexec/buttonmonitor.app/Contents/{Info.plist,MacOS/buttonmonitor,Resources/…}
#   PREFIX/libexec/utilitylauncher.app/Contents/{Info.plist,MacOS/utilitylauncher,Resources/…}
#   PREFIX/bin/{KestrioLauncher,scanreceiver,defaults,netevent,devicesim,peerapp,osascript}
#   PREFIX/libexec/brevock/scanclipboard (the scan receiver's clipboard server)
#   PREFIX/lib/systemd/user/buttonmonitor.service
#   PREFIX/share/brevock/standins/{Z417-Z619ScannerLib.bundle,System.framework}
#   PREFIX/share/brevock/install-standins.sh
# The stand-ins are put at the outside applications' paths under a system root
# by install-standins.sh, or at install time with -DBREVOCK_INSTALL_STANDINS=ON
# and -DBREVOCK_SYSTEM_ROOT=DIR.
#
# The Kestrio application's place ("/Library/Printers/Brevock/2007/Brevock
# Kestrio.app") takes either the scan receiver, which really scans, or the
# peerapp stand-in, which only records the events: -DBREVOCK_KESTRIO=scanreceiver
# (the default) or peerapp. With -DBREVOCK_INSTALL_RECEIVER=ON the install puts
# the receiver there under BREVOCK_SYSTEM_ROOT (default /) without any other
# stand-in: what a machine with a real scanner needs.
option(BREVOCK_INSTALL_STANDINS "Also install the stand-ins under BREVOCK_SYSTEM_ROOT" OFF)
option(BREVOCK_INSTALL_RECEIVER "Also install the scan receiver as the Kestrio application under BREVOCK_SYSTEM_ROOT" OFF)
set(BREVOCK_SYSTEM_ROOT "" CACHE PATH "System root that receives the stand-ins (PLATFORM_ROOT of the installed system)")
set(BREVOCK_KESTRIO "scanreceiver" CACHE STRING "What install-standins.sh puts at the Kestrio application's place: scanreceiver or peerapp")
set_property(CACHE BREVOCK_KESTRIO PROPERTY STRINGS scanreceiver peerapp)
if(NOT BREVOCK_KESTRIO MATCHES "^(scanreceiver|peerapp)$")
  message(FATAL_ERROR "BREVOCK_KESTRIO must be scanreceiver or peerapp")
endif()

set(BREVOCK_APP_DIR libexec)
set(BREVOCK_SHARE_DIR share/brevock)

if(TARGET buttonmonitor)
  set(contents ${BREVOCK_APP_DIR}/buttonmonitor.app/Contents)
  install(TARGETS buttonmonitor RUNTIME DESTINATION ${contents}/MacOS)
  install(FILES ${CMAKE_SOURCE_DIR}/buttonmonitor/Info.plist DESTINATION ${contents})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/buttonmonitor/resources/ DESTINATION ${contents}/Resources)
  # The unit names the daemon where this install put it, so it is written at
  # install time, when the prefix (and DESTDIR) are known.
  install(CODE "
    set(daemon \"\${CMAKE_INSTALL_PREFIX}/${contents}/MacOS/buttonmonitor\")
    set(docdir \"\${CMAKE_INSTALL_PREFIX}/${BREVOCK_SHARE_DIR}\")
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/buttonmonitor.service.in\" unit)
    string(REPLACE \"@DAEMON@\" \"\${daemon}\" unit \"\${unit}\")
    string(REPLACE \"@DOCDIR@\" \"\${docdir}\" unit \"\${unit}\")
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/buttonmonitor.service\")
    message(STATUS \"Installing: \${target}\")
    file(WRITE \"\${target}\" \"\${unit}\")
  ")
endif()

if(TARGET utilitylauncher)
  set(contents ${BREVOCK_APP_DIR}/utilitylauncher.app/Contents)
  install(TARGETS utilitylauncher RUNTIME DESTINATION ${contents}/MacOS)
  install(FILES ${CMAKE_SOURCE_DIR}/utilitylauncher/Info.plist DESTINATION ${contents})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/utilitylauncher/Resources/ DESTINATION ${contents}/Resources)
endif()

foreach(program KestrioLauncher scanreceiver defaults netevent devicesim peerapp osascript)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

# The receiver finds its clipboard server beside itself or at this path under
# the prefix given when the build was configured.
if(TARGET scanclipboard)
  install(TARGETS scanclipboard RUNTIME DESTINATION ${BREVOCK_SCANCLIPBOARD_DIR})
endif()

if(TARGET scannerlib)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/tools/scannerlib/Z417-Z619ScannerLib.bundle
          DESTINATION ${BREVOCK_SHARE_DIR}/standins USE_SOURCE_PERMISSIONS)
endif()
if(TARGET systemframework)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/tools/systemframework/System.framework
          DESTINATION ${BREVOCK_SHARE_DIR}/standins USE_SOURCE_PERMISSIONS)
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/install-standins.sh DESTINATION ${BREVOCK_SHARE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${BREVOCK_SHARE_DIR})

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
  ")
elseif(BREVOCK_INSTALL_RECEIVER)
  set(receiver_root "${BREVOCK_SYSTEM_ROOT}")
  if(NOT receiver_root)
    set(receiver_root "/")
  endif()
  install(CODE "
    execute_process(COMMAND \"${CMAKE_SOURCE_DIR}/scripts/install-standins.sh\" --receiver-only
                            \"\$ENV{DESTDIR}${receiver_root}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
                    RESULT_VARIABLE result)
    if(result)
      message(FATAL_ERROR \"install-standins.sh --receiver-only failed\")
    endif()
  ")
endif()
