# SPDX-License-Identifier: Apache-2.0
# Writes a program's manual page from its own --help (help2man), with a
# section per command from `PROGRAM COMMAND --help`, so that the manual says
# what the program says and nothing is written twice.
#
#   cmake -DPROGRAM=... -DNAME=... -DVERSION=... -DCOMMANDS="a;b" -DOUTPUT=... -P manpage.cmake
set(include_option)
if(COMMANDS)
  set(include ${OUTPUT}.include)
  set(include_option --include=${include})
  file(WRITE ${include} "[COMMANDS]\n")
  foreach(cmd ${COMMANDS})
    execute_process(COMMAND ${PROGRAM} ${cmd} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${cmd} --help failed: ${status}")
    endif()
    # Kept as the program prints it: roff's escape and its line controls
    # made plain text.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    file(APPEND ${include} ".SS ${cmd}\n.nf\n${help}.fi\n")
  endforeach()
endif()
execute_process(
  COMMAND help2man --no-info --no-discard-stderr --name=${NAME} --version-string=${VERSION}
          ${include_option} --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}: ${status}")
endif()
