# Runs one test program and passes only what ran and passed:
#   cmake [-DEXPECT=<regex>] -P run_checked.cmake -- <program> [args...]
# A GoogleTest program (no EXPECT) passes when it exits with status 0 and its own summary says at
# least one test passed; when every selected test was skipped, it prints the skip marker that the
# test's SKIP_REGULAR_EXPRESSION looks for. With EXPECT, the program must exit with status 0 and
# print a line that matches the regex. Either way a sanitizer's report fails the test, even after
# the summary. An exit status alone proves nothing: a program that never got going (an emulator
# that returned early, a loader that failed without a word) can exit with 0 and print nothing.
# With --gtest_list_tests among the arguments (GoogleTest's discovery) the program runs unchecked,
# its output and status passed through.
#
# Used as the launcher of every GoogleTest program (in the cross build in front of the emulator),
# so that ctest's own rule, the exit status, is never the only one.
cmake_minimum_required(VERSION 3.25)

set(marker_skipped "run_checked: every selected test was skipped")

set(command)
set(listing FALSE)
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(after_dashes)
    list(APPEND command "${CMAKE_ARGV${i}}")
    if("${CMAKE_ARGV${i}}" STREQUAL "--gtest_list_tests")
      set(listing TRUE)
    endif()
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "run_checked: no program given (usage: cmake -P run_checked.cmake -- prog)")
endif()

if(listing)
  execute_process(COMMAND ${command} RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "run_checked: listing the tests failed: ${rc}")
  endif()
  return()
endif()

string(TIMESTAMP started "%s")
# One variable for both streams keeps their order; the echo shows the output as it comes, so a
# test that ctest stops for its time limit still shows how far it got.
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)
string(TIMESTAMP ended "%s")
math(EXPR seconds "${ended} - ${started}")
string(LENGTH "${out}" out_len)
set(how "after about ${seconds} s, ${out_len} bytes of output")

if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "run_checked: the program ended with status '${rc}' ${how}")
endif()
foreach(report "ERROR: AddressSanitizer" "ERROR: LeakSanitizer" "WARNING: ThreadSanitizer"
               "ThreadSanitizer: reported" ": runtime error: ")
  string(FIND "${out}" "${report}" at)
  if(at GREATER -1)
    message(FATAL_ERROR "run_checked: a sanitizer reported a fault ('${report}') ${how}")
  endif()
endforeach()

if(DEFINED EXPECT)
  if(NOT out MATCHES "${EXPECT}")
    message(FATAL_ERROR "run_checked: status 0 but no line matching '${EXPECT}' ${how}")
  endif()
  return()
endif()

# GoogleTest's summary, last in its output: "[  PASSED  ] 3 tests." and, when some were skipped,
# "[  SKIPPED ] 1 test, listed below:".
set(passed 0)
set(skipped 0)
if(out MATCHES "(^|\n)\\[  PASSED  \\] ([0-9]+) tests?\\.")
  set(passed ${CMAKE_MATCH_2})
else()
  message(FATAL_ERROR "run_checked: status 0 but no GoogleTest summary: its tests did not run "
                      "(${how})")
endif()
if(out MATCHES "\n\\[  SKIPPED \\] ([0-9]+) tests?, listed below")
  set(skipped ${CMAKE_MATCH_1})
endif()
if(out MATCHES "\n\\[  FAILED  \\] ")
  message(FATAL_ERROR "run_checked: status 0 but GoogleTest reported a failure ${how}")
endif()
if(passed EQUAL 0)
  if(skipped GREATER 0)
    message("${marker_skipped}")
    return()
  endif()
  message(FATAL_ERROR "run_checked: the program ran no test (a filter that matched none?) ${how}")
endif()
