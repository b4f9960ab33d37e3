# Runs TOOL with ARGS once with --jobs 1 and once with --jobs 3 and checks
# that both report the same bad states: all but the summary's timing.
foreach(jobs 1 3)
  execute_process(COMMAND ${TOOL} ${ARGS} --jobs ${jobs}
                  OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "--jobs ${jobs} exited with ${status}, not 1:\n${output}")
  endif()
  string(REGEX REPLACE ", [0-9.]+ s, [0-9.]+ states per second" "" output "${output}")
  set(report_${jobs} "${output}")
endforeach()
if(NOT report_1 STREQUAL report_3)
  message(FATAL_ERROR "the reports differ:\n${report_1}\n---\n${report_3}")
endif()
string(REGEX MATCH "[0-9]+ states checked, [0-9]+ bad" summary "${report_1}")
message(STATUS "both: ${summary}")
