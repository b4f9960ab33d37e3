# Runs a command and checks how it ended: it must exit with STATUS and say
# MESSAGE (a regex) on standard error; on standard output it must print what
# matches OUTPUT (a regex) or, without OUTPUT, nothing at all (a command
# refused before it runs anything).
#   cmake "-DCOMMAND=<list>" -DSTATUS=<n> "-DMESSAGE=<regex>" [-DOUTPUT=<regex>]
#         [-DLIBRARY=<path>] -P check_run.cmake
# LIBRARY, when given, goes to VARNEL_STORE_LIBRARY (for a loaded-store build
# run directly); otherwise that variable is unset.

foreach(argument COMMAND STATUS MESSAGE)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_run.cmake needs -D${argument}=...")
  endif()
endforeach()
if(DEFINED LIBRARY)
  set(ENV{VARNEL_STORE_LIBRARY} "${LIBRARY}")
else()
  unset(ENV{VARNEL_STORE_LIBRARY})
endif()
execute_process(COMMAND ${COMMAND}
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL "${STATUS}")
  string(APPEND problems "exit status '${status}', wanted ${STATUS}\n")
endif()
if(NOT errors MATCHES "${MESSAGE}")
  string(APPEND problems "standard error does not match '${MESSAGE}'\n")
endif()
if(DEFINED OUTPUT AND NOT output MATCHES "${OUTPUT}")
  string(APPEND problems "standard output does not match '${OUTPUT}'\n")
elseif(NOT DEFINED OUTPUT AND NOT output STREQUAL "")
  string(APPEND problems "it printed on standard output, so it ran\n")
endif()
if(problems)
  message(FATAL_ERROR "${COMMAND}:\n${problems}standard output:\n${output}\n"
                      "standard error:\n${errors}")
endif()
