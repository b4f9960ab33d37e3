# A relative path in VARNEL_STORE is taken from the folder where cmake was
# started and kept absolute in the cache; a path that names no file, or a
# folder, stops the configure with a message that names it.
#   cmake -DSOURCE_DIR=<project> -DGENERATOR=<generator> -DWORK_DIR=<folder>
#         -P check_store_path.cmake

foreach(argument SOURCE_DIR GENERATOR WORK_DIR)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "check_store_path.cmake needs -D${argument}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/started-here" "${WORK_DIR}/mystore")
# Configuring only checks that the file is there.
file(WRITE "${WORK_DIR}/mystore/libmystore.a" "")

# Configures a build of its own in WORK_DIR/<name> from WORK_DIR/started-here.
function(configure name store)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ../${name} -G ${GENERATOR}
            -DBUILD_TESTING=OFF "-DVARNEL_STORE=${store}"
    WORKING_DIRECTORY "${WORK_DIR}/started-here"
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  set(status "${status}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

configure(relative "../mystore/libmystore.a;-lz")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a relative path to a library did not configure:\n${errors}")
endif()
file(READ "${WORK_DIR}/relative/CMakeCache.txt" cache)
string(REGEX MATCH "\nVARNEL_STORE:STRING=[^\n]*" cached "${cache}")
if(NOT cached STREQUAL "\nVARNEL_STORE:STRING=${WORK_DIR}/mystore/libmystore.a;-lz")
  message(FATAL_ERROR "the cache holds ${cached}")
endif()

foreach(store "../mystore/libother.a" "${WORK_DIR}/mystore/libother.so"
              "../mystore/")
  configure(missing "${store}")
  if(status EQUAL 0)
    message(FATAL_ERROR "VARNEL_STORE=${store} configured")
  endif()
  # CMake wraps the message at spaces.
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
  if(NOT errors MATCHES "VARNEL_STORE names ${WORK_DIR}/mystore/(libother\\.a|libother\\.so)?, which is not a file")
    message(FATAL_ERROR "VARNEL_STORE=${store} failed otherwise:\n${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
