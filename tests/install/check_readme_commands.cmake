# Runs the README's commands for checking a store of your own as a store's
# author would, from an installed toolkit: the build at hand is installed
# into ~/varnel under a scratch HOME (in place of the block's first line,
# which builds and installs), MYSTORE is copied in as mystore.cpp, and every
# other line of the block runs as written, in bash, in a scratch folder.
# Then the section's C line builds MYSTORE_C, a C store that lacks three
# operations, as mystore.c in a folder of its own, and varnel-conformance
# must load the library it made and name those three.
#   cmake -DBUILD_DIR=<build> -DREADME=<README.md> -DMYSTORE=<store.cpp>
#         -DMYSTORE_C=<partial store.c> -DWORK_DIR=<folder>
#         -P check_readme_commands.cmake
# WORK_DIR is removed after a pass; a failed run leaves it for a look.

foreach(argument BUILD_DIR README MYSTORE MYSTORE_C WORK_DIR)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_readme_commands.cmake needs -D${argument}=...")
  endif()
endforeach()

# The first sh block after the section's heading, line by line.
file(READ "${README}" readme)
string(FIND "${readme}" "\n## Checking a store of your own\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no section 'Checking a store of your own'")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
if(NOT section MATCHES "\n```sh\n([^`]*)\n```\n")
  message(FATAL_ERROR "the section has no sh block")
endif()
string(REPLACE "\n" ";" lines "${CMAKE_MATCH_1}")
list(POP_FRONT lines install)
if(NOT install MATCHES "&& cmake --install build --prefix ~/varnel$")
  message(FATAL_ERROR "the block's first line no longer installs into "
                      "~/varnel: ${install}")
endif()
list(JOIN lines "\n" commands)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/home" "${WORK_DIR}/work")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                        --prefix "${WORK_DIR}/home/varnel"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed: ${status}")
endif()
file(COPY_FILE "${MYSTORE}" "${WORK_DIR}/work/mystore.cpp")
file(WRITE "${WORK_DIR}/commands.sh" "set -eux\n${commands}\n")

set(ENV{HOME} "${WORK_DIR}/home")
# The README runs the kit with --strict too: the double's variant that lets
# readers in beside a writer keeps that promise.
set(ENV{VARNEL_DOUBLE_VARIANT} readers-beside-writer)
unset(ENV{VARNEL_STORE_LIBRARY})
execute_process(COMMAND bash "${WORK_DIR}/commands.sh"
                WORKING_DIRECTORY "${WORK_DIR}/work"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the README's commands failed (${status}):\n"
                      "standard output:\n${output}\nstandard error:\n${errors}")
endif()

if(NOT section MATCHES "\n```sh\n(cc [^\n]* mystore\\.c [^\n]*)\n```\n")
  message(FATAL_ERROR "the section has no sh block with the C line")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}/c")
file(COPY_FILE "${MYSTORE_C}" "${WORK_DIR}/c/mystore.c")
file(WRITE "${WORK_DIR}/c.sh" "set -eux\n${CMAKE_MATCH_1}\n"
     "exec ~/varnel/bin/varnel-conformance --store ./libmystore.so\n")
execute_process(COMMAND bash "${WORK_DIR}/c.sh"
                WORKING_DIRECTORY "${WORK_DIR}/c"
                OUTPUT_VARIABLE output ERROR_VARIABLE c_errors
                RESULT_VARIABLE status)
set(lacking "does not define VrnGetPrevMaxRecord, VrnCompareKeys, VrnVerifyContents")
if(NOT status EQUAL 2 OR NOT c_errors MATCHES "${lacking}")
  message(FATAL_ERROR "the README's C line did not build a library that "
                      "varnel-conformance loads (${status}):\n${c_errors}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the README's commands passed:\n${errors}${c_errors}")
