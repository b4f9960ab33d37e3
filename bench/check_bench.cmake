# Runs varnel-bench once in an empty folder and checks its exit status and,
# for a run that must find faults, the mismatch it must report; a run in JSON
# must give one entry per workload.
#   cmake -DBENCH=<executable> -DWORK_DIR=<folder> -DARGS=<list>
#         [-DFAULT=<name>] [-DSTATUS=0|1] [-DMISMATCH=<regex>] -P check_bench.cmake
# FAULT goes to VARNEL_DOUBLE_FAULT for the fault double. WORK_DIR is removed
# after a pass; a failed run leaves it for a look.

foreach(argument BENCH WORK_DIR ARGS)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_bench.cmake needs -D${argument}=...")
  endif()
endforeach()
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ENV{VARNEL_DOUBLE_FAULT} "${FAULT}")
execute_process(COMMAND "${BENCH}" ${ARGS}
                WORKING_DIRECTORY "${WORK_DIR}"
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL "${STATUS}")
  string(APPEND problems "exit status '${status}', wanted ${STATUS}\n")
endif()
if(DEFINED MISMATCH AND NOT errors MATCHES "${MISMATCH}")
  string(APPEND problems "no mismatch matching '${MISMATCH}' was reported\n")
endif()
if(ARGS MATCHES "json")
  string(JSON entries ERROR_VARIABLE jsonError LENGTH "${output}" workloads)
  list(FIND ARGS "--workloads" at)
  math(EXPR at "${at} + 1")
  list(GET ARGS ${at} workloads)
  string(REPLACE "," ";" workloads "${workloads}")
  list(LENGTH workloads wantedEntries)
  if(jsonError OR NOT entries EQUAL wantedEntries)
    string(APPEND problems "the JSON output has '${entries}' workload entries, "
           "wanted ${wantedEntries} (${jsonError})\n")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "${BENCH} ${ARGS}:\n${problems}standard output:\n"
                      "${output}\nstandard error:\n${errors}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "${BENCH}: exit status ${status} as wanted")
