# Runs a stress run in which no commit can return: it must exit with 3, not
# with a clean run's 0, print OUTPUT (a regex) on standard output, and say on
# standard error what went unchecked.
#   cmake "-DCOMMAND=<list>" "-DOUTPUT=<regex>" -P check_nothing_checked.cmake

foreach(argument COMMAND OUTPUT)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_nothing_checked.cmake needs -D${argument}=...")
  endif()
endforeach()
execute_process(COMMAND ${COMMAND}
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL "3")
  string(APPEND problems "exit status '${status}', wanted 3\n")
endif()
if(NOT output MATCHES "${OUTPUT}")
  string(APPEND problems "standard output does not match '${OUTPUT}'\n")
endif()
set(unchecked "no commit returned.*the ledger's invariant and the commit logs were not checked")
if(NOT errors MATCHES "${unchecked}")
  string(APPEND problems "standard error does not match '${unchecked}'\n")
endif()
if(problems)
  message(FATAL_ERROR "${COMMAND}:\n${problems}standard output:\n${output}\n"
                      "standard error:\n${errors}")
endif()
