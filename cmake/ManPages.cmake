# The manual pages: written in scdoc (packaging/man/NAME.SECTION.scd),
# converted by scdoc in the normal build into BUILD/man/NAME.SECTION and, as
# Debian wants them, compressed with gzip -9n beside it; installed with the
# programs they describe. tests/package checks that each renders without a
# warning.
find_program(SCDOC_PROGRAM scdoc)
if(NOT SCDOC_PROGRAM)
  message(FATAL_ERROR "scdoc is needed for the manual pages (scripts/install-deps.sh installs it)")
endif()
set(BREVOCK_MAN_BUILD_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${BREVOCK_MAN_BUILD_DIR})
set(BREVOCK_MAN_PAGES "")

# Every page is built, so that the tests see each one render.
file(GLOB BREVOCK_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/*.scd)
foreach(source ${BREVOCK_MAN_SOURCES})
  get_filename_component(page ${source} NAME_WLE)
  set(output ${BREVOCK_MAN_BUILD_DIR}/${page})
  add_custom_command(OUTPUT ${output} ${output}.gz
    COMMAND sh -c "'${SCDOC_PROGRAM}' < '${source}' > '${output}' && gzip -9n -c '${output}' > '${output}.gz'"
    DEPENDS ${source}
    COMMENT "Manual page ${page}" VERBATIM)
  list(APPEND BREVOCK_MAN_PAGES ${output} ${output}.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${BREVOCK_MAN_PAGES})

# brevock_man_page(NAME.SECTION COMPONENT): installs a page with the
# component whose program it describes.
function(brevock_man_page page component)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${BREVOCK_MAN_BUILD_DIR}/${page}.gz DESTINATION share/man/man${section} COMPONENT ${component})
endfunction()

# The system's programs and tools.
brevock_man_page(buttonmonitor.1 system)
brevock_man_page(KestrioLauncher.1 system)
brevock_man_page(utilitylauncher.1 system)
brevock_man_page(brevock-defaults.1 system)
brevock_man_page(brevock-netevent.1 system)
if(TARGET scanreceiver)
  brevock_man_page(scanreceiver.1 system)
endif()
# The stand-ins.
brevock_man_page(devicesim.1 standins)
brevock_man_page(peerapp.1 standins)
brevock_man_page(osascript.1 standins)
brevock_man_page(brevock-standins.7 standins)
