# Runs a command that must be refused before it runs anything: it must exit
# with STATUS, say MESSAGE (a regex) on standard error and print nothing on
# standard output.
#   cmake "-DCOMMAND=<list>" -DSTATUS=<n> "-DMESSAGE=<regex>" [-DLIBRARY=<path>]
#         -P check_refusal.cmake
# LIBRARY, when given, goes to VARNEL_STORE_LIBRARY (for a loaded-store build
# run directly); otherwise that variable is unset.

foreach(argument COMMAND STATUS MESSAGE)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_refusal.cmake needs -D${argument}=...")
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
if(NOT output STREQUAL "")
  string(APPEND problems "it printed on standard output, so it ran\n")
endif()
if(problems)
  message(FATAL_ERROR "${COMMAND}:\n${problems}standard output:\n${output}\n"
                      "standard error:\n${errors}")
endif()
