# SPDX-License-Identifier: Apache-2.0
# What a user runs, installed: druipc in the programs' folder; druhost with
# libhostsim.so, which starts it from beside itself, in the library's own
# folder with the stand-ins, and druhost named in the programs' folder too;
# the stored recordings, which druipc finds relative to itself; the manual
# pages, written from the programs' --help; druipc's bash completion. Every
# run path is relative to the file that carries it, so the tree can move.
set(bin_to_private ${CMAKE_INSTALL_LIBDIR}/DruLogger)
file(RELATIVE_PATH bin_to_private ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${bin_to_private})
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(druipc PROPERTIES
  INSTALL_RPATH "$ORIGIN/${bin_to_private};$ORIGIN/${bin_to_lib};${DRU_PLATFORM_LIBDIR}")
set_target_properties(hostsim brieflog PROPERTIES INSTALL_RPATH "$ORIGIN;${DRU_PLATFORM_LIBDIR}")
install(TARGETS druipc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS druhost RUNTIME DESTINATION ${standindir} COMPONENT tools)
install(TARGETS hostsim brieflog LIBRARY DESTINATION ${standindir} COMPONENT tools)
file(RELATIVE_PATH bin_to_druhost ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${standindir}/druhost)
install(CODE "file(CREATE_LINK ${bin_to_druhost}
  \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/druhost SYMBOLIC)" COMPONENT tools)
install(FILES ${DRU_RECORDINGS} DESTINATION ${DRU_RECORDINGS_DIR} COMPONENT tools)

set(manpages)
foreach(program druipc druhost)
  set(name_druipc "play command streams through the GL ES transport library")
  set(commands_druipc stream replay info enum)
  set(name_druhost "the host process of the transport library's user-space device")
  set(commands_druhost)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${program}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DNAME=${name_${program}}"
            -DVERSION=${PROJECT_VERSION} "-DCOMMANDS=${commands_${program}}" -DOUTPUT=${page}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/manpage.cmake
    DEPENDS ${program} ${CMAKE_CURRENT_SOURCE_DIR}/manpage.cmake VERBATIM)
  list(APPEND manpages ${page})
endforeach()
add_custom_target(manpages ALL DEPENDS ${manpages})
install(FILES ${manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES druipc.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME druipc COMPONENT tools)
