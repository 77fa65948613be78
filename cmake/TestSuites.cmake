# CTest runs each GoogleTest suite of a test binary as one test: one process
# per suite rather than per test case. A test process under the sanitizer
# spends most of a second starting (registering the globals of the whole
# server, scanning them for leaks at the end) and warming the caches the
# cases of a suite share: per case, that was a third of the C++ tests' time.
# The suites are read from the binary after it is linked, so CTest knows them
# without a second list to keep in step. A suite's test is named after its
# binary's folder and itself (server/AuthTest): two binaries may hold suites
# of one name.
#
#   velmora_add_test_suites(<target> [PROPERTIES <name> <value> ...])
#
# Each suite's COST is its number of cases (plus any COST given), so that on
# a fresh checkout, with no times of an earlier run, the long suites start
# first. To run one case: the binary itself with --gtest_filter.

set(VELMORA_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(velmora_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  set(properties "")
  set(extra_cost 0)
  list(LENGTH arg_PROPERTIES count)
  math(EXPR last "${count} - 1")
  if(count GREATER 0)
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET arg_PROPERTIES ${i} name)
      list(GET arg_PROPERTIES ${j} value)
      if(name STREQUAL "COST")
        set(extra_cost ${value})
      else()
        string(APPEND properties " ${name} [==[${value}]==]")
      endif()
    endforeach()
  endif()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  string(REGEX REPLACE "^test_" "" prefix ${target})
  # Written only when it changes, so that configuring again lists nothing anew.
  file(CONFIGURE OUTPUT ${base}_suite_properties.cmake CONTENT
       "set(properties [===[${properties}]===])\nset(extra_cost ${extra_cost})\nset(prefix ${prefix})\n"
       @ONLY)
  add_custom_command(
    OUTPUT ${base}_suites.cmake
    COMMAND ${CMAKE_COMMAND} -D "executable=$<TARGET_FILE:${target}>"
            -D "settings=${base}_suite_properties.cmake" -D "output=${base}_suites.cmake"
            -P ${VELMORA_TEST_SUITES_SCRIPT}
    DEPENDS ${target} ${VELMORA_TEST_SUITES_SCRIPT} ${base}_suite_properties.cmake
    VERBATIM)
  add_custom_target(${target}_suites ALL DEPENDS ${base}_suites.cmake)
  file(WRITE ${base}_include.cmake
       "if(EXISTS [==[${base}_suites.cmake]==])\n"
       "  include([==[${base}_suites.cmake]==])\n"
       "else()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# Run as a script after a link: list the binary's suites into the CTest file.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED executable)
  include(${settings})
  execute_process(
    COMMAND ${executable} --gtest_list_tests
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE status
    TIMEOUT 60)
  if(NOT status EQUAL 0)
    file(REMOVE ${output})
    message(FATAL_ERROR "${executable} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  # A suite line starts at the first column and ends with a dot (a typed or
  # parameterised suite may carry a comment after it); its cases follow,
  # indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(cases 0)
  macro(emit_suite)
    if(NOT suite STREQUAL "")
      math(EXPR cost "${cases} + ${extra_cost}")
      set(test ${prefix}/${suite})
      string(APPEND script
             "add_test([==[${test}]==] [==[${executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
             "set_tests_properties([==[${test}]==] PROPERTIES COST ${cost}${properties})\n")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      emit_suite()
      set(suite ${CMAKE_MATCH_1})
      set(cases 0)
    elseif(line MATCHES "^  [^ ]")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  emit_suite()
  file(WRITE ${output} "${script}")
endif()
