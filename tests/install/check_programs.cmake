# Installs the build into a scratch prefix and holds every program in bin/
# to the toolkit's one style: --help prints its usage and exits 0, an
# unknown option prints it on standard error and exits 2. The driver takes
# no options at all, so it is left out. Every tool, and the build of each
# that --store hands a run over to, must be there.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<folder> -P check_programs.cmake

foreach(argument BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_programs.cmake needs -D${argument}=...")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                        --prefix "${WORK_DIR}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed: ${status}")
endif()

set(problems "")
foreach(tool varnel varnel-check varnel-driver varnel-conformance
             varnel-bench varnel-crashtest varnel-powercut varnel-stress
             varnel-report)
  if(NOT EXISTS "${WORK_DIR}/bin/${tool}")
    string(APPEND problems "bin/${tool} is not installed\n")
  endif()
endforeach()
foreach(tool varnel-driver varnel-conformance varnel-bench varnel-crashtest
             varnel-powercut varnel-stress)
  if(NOT EXISTS "${WORK_DIR}/libexec/varnel/${tool}")
    string(APPEND problems "libexec/varnel/${tool} is not installed\n")
  endif()
endforeach()

file(GLOB programs "${WORK_DIR}/bin/*")
foreach(program IN LISTS programs)
  get_filename_component(name "${program}" NAME)
  if(name MATCHES "^varnel-driver")
    continue()
  endif()
  execute_process(COMMAND "${program}" --help INPUT_FILE /dev/null
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT output MATCHES "^usage: ")
    string(APPEND problems "${name} --help: status ${status}, output "
           "'${output}${errors}'\n")
  endif()
  execute_process(COMMAND "${program}" --no-such-option INPUT_FILE /dev/null
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 2 OR NOT errors MATCHES "usage: ")
    string(APPEND problems "${name} --no-such-option: status ${status}, "
           "standard error '${errors}'\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
