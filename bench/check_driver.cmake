# Runs one driver executable over its whole workload and fails on any failure
# line, on a missing or misordered phase title, or on an abnormal exit.
#   cmake -DDRIVER=<executable> -DWORK_DIR=<folder> -P check_driver.cmake
# WORK_DIR is emptied first, so the run starts with no database, and removed
# after a pass; a failed run leaves it for a look. Standard input is at its
# end, so each failed check goes on at once.

foreach(argument DRIVER WORK_DIR)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_driver.cmake needs -D${argument}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${DRIVER}"
                WORKING_DIRECTORY "${WORK_DIR}"
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL "0")
  string(APPEND problems "the driver exited with '${status}'\n")
endif()

# Progress counters end in a carriage return; failure lines in a newline.
string(REPLACE "\r" "\n" lines "${output}")
string(REGEX MATCHALL "ERROR[^\n]*" failures "${lines}")
list(LENGTH failures failureCount)
if(failureCount GREATER 0)
  list(SUBLIST failures 0 10 shown)
  list(JOIN shown "\n  " shown)
  string(APPEND problems
         "${failureCount} failure lines, the first ones:\n  ${shown}\n")
endif()

set(previous -1)
foreach(title "Create database" "Read database" "Forward sequential test"
              "Backward sequential test" "Delete test" "Recreate the database")
  string(FIND "${output}" "${title}\n" at)
  if(at EQUAL -1)
    string(APPEND problems "the title '${title}' is missing\n")
  elseif(at LESS previous)
    string(APPEND problems "the title '${title}' is out of order\n")
  else()
    set(previous ${at})
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${DRIVER}:\n${problems}standard error:\n${errors}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "${DRIVER}: all six phases, no failure line")
