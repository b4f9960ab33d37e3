# The peer stores, which the adapters (adapters/) put behind varnel.h when
# their Debian packages are on the machine. Each adds programs and suites;
# a missing one leaves them out, so the configure says, one line per peer,
# what it found and what that adds or leaves out, and the test run says it
# again at its end (build/CTestCustom.cmake).

# Notes that the tests `names` run on `peer` (sqlite, lmdb, ...), whether
# they were added or left out: where a suite is added only beside its peer,
# it names them here either way.
function(varnel_peer_tests peer)
  set_property(GLOBAL APPEND PROPERTY varnel_peer_tests_${peer} ${ARGN})
endfunction()

# Notes whether `peer` was found, with `version`, or else the Debian
# `package` that brings it.
function(varnel_note_peer peer found version package)
  set_property(GLOBAL APPEND PROPERTY varnel_peers ${peer})
  if(found)
    set(state "found ${version}")
  else()
    set(state "missing (Debian package ${package})")
  endif()
  set_property(GLOBAL PROPERTY varnel_peer_state_${peer} "${state}")
  set_property(GLOBAL PROPERTY varnel_peer_found_${peer} ${found})
endfunction()

# The line of `peer` in the summary.
function(varnel_peer_line peer out)
  get_property(state GLOBAL PROPERTY varnel_peer_state_${peer})
  get_property(found GLOBAL PROPERTY varnel_peer_found_${peer})
  get_property(tests GLOBAL PROPERTY varnel_peer_tests_${peer})
  set(effect "leaves out")
  if(found)
    set(effect adds)
  endif()
  list(PREPEND tests "adapter.${peer}.*")
  list(JOIN tests ", " tests)
  string(CONCAT line "peer ${peer}: ${state}; ${effect} the programs "
                "varnel-*-${peer}*, libvarnel-${peer}.so and the tests ${tests}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Prints the line of each peer noted and a count, and writes them to
# peers.txt in the build folder, which ctest prints after its run.
function(varnel_peer_summary)
  get_property(peers GLOBAL PROPERTY varnel_peers)
  set(text "")
  set(found_count 0)
  foreach(peer IN LISTS peers)
    varnel_peer_line(${peer} line)
    message(STATUS "${line}")
    string(APPEND text "${line}\n")
    get_property(found GLOBAL PROPERTY varnel_peer_found_${peer})
    if(found)
      math(EXPR found_count "${found_count} + 1")
    endif()
  endforeach()
  list(LENGTH peers peer_count)
  set(line "peers: ${found_count} of ${peer_count} found")
  message(STATUS "${line}")
  file(WRITE ${PROJECT_BINARY_DIR}/peers.txt "${text}${line}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/CTestCustom.cmake
       "set(CTEST_CUSTOM_POST_TEST \"\\\"${CMAKE_COMMAND}\\\" -E cat \\\"${PROJECT_BINARY_DIR}/peers.txt\\\"\")\n")
endfunction()
