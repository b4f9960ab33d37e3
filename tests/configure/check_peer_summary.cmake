# The configure says, one line per peer store, whether it found it, and what
# that adds or leaves out; and a test run in that build says it again at its
# end. The peers that come through pkg-config are hidden from this configure,
# so that LMDB must be named as missing, with the packages that bring it.
#   cmake -DSOURCE_DIR=<project> -DGENERATOR=<generator> -DWORK_DIR=<folder>
#         -P check_peer_summary.cmake

foreach(argument SOURCE_DIR GENERATOR WORK_DIR)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_peer_summary.cmake needs -D${argument}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
          -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the configure failed:\n${output}${errors}")
endif()

set(lmdb "peer lmdb: missing \\(Debian package liblmdb-dev and pkg-config\\); leaves out the programs varnel-\\*-lmdb\\*, libvarnel-lmdb\\.so and the tests adapter\\.lmdb\\.\\*, powercut\\.peer\\.lmdb\\.\\*, powercut\\.peer\\.lmdb-nosync\\.\\*\n")
set(count "peers: [0-5] of 8 found\n")
if(NOT output MATCHES "-- ${lmdb}(-- peer [^\n]*\n)*-- ${count}")
  message(FATAL_ERROR "the configure did not name LMDB as missing:\n${output}")
endif()

execute_process(
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} -R "^no-test-has-this-name$"
  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT output MATCHES "\n${lmdb}(peer [^\n]*\n)*${count}$")
  message(FATAL_ERROR "the test run did not end with the peers:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
