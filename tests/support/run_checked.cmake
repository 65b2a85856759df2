# Runs one test program and passes only what ran and passed:
#   cmake [-DEXPECT=<regex>] [-DTIMEOUT=<seconds>] -P run_checked.cmake -- <program> [args...]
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

# The program's output is shown once it has ended, with the verdict: shown as it came, the text
# of a skip would make ctest count the test as skipped whatever followed it (its skip rule comes
# before the exit status), a crash after the skip included. TIMEOUT, a little inside ctest's own
# limit, stops a program that hangs here, so that its output so far is still shown.
set(limit)
if(DEFINED TIMEOUT)
  set(limit TIMEOUT ${TIMEOUT})
endif()
string(TIMESTAMP started "%s")
# One variable for both streams keeps their order.
execute_process(COMMAND ${command} ${limit} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
# Wine's own failures, after which a run says nothing of the tests: it runs once more, under Wine
# only, and that run's verdict stands (a program that fails so every time still fails).
# - The Linux side of a Wine process (seen once in about 1,400 test programs) can abort in glibc's
#   loader as it exits, "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion ...
#   failed!", status 127, after the Windows program has printed its whole passing summary: its
#   own exit status is lost.
# - Under a loaded wineserver a Wine process now and then ends at once with status 1 and not one
#   byte of output (seen once in about 2,600 test programs under load). A GoogleTest program's
#   first line comes before any test, so such a run never reached main.
string(TIMESTAMP first_ended "%s")
math(EXPR first_seconds "${first_ended} - ${started}")
set(wine_failure)
if("${command}" MATCHES "wine" AND NOT rc STREQUAL "0" AND NOT rc MATCHES "timeout")
  string(FIND "${out}" "Inconsistency detected by ld.so: dl-fini.c" abort_at)
  if(rc STREQUAL "127" AND abort_at GREATER -1
     AND out MATCHES "(^|\n)\\[  PASSED  \\] [1-9][0-9]* tests?\\." AND NOT out MATCHES "\\[  FAILED  \\]")
    set(wine_failure "Wine aborted in glibc's loader as the program exited (status 127) after it had passed")
  elseif(out STREQUAL "" AND first_seconds LESS 3)
    set(wine_failure "Wine ended the program at once with status '${rc}' and no output (it never started)")
  endif()
endif()
if(wine_failure)
  message("${out}")
  message("run_checked: ${wine_failure}; running it once more")
  execute_process(COMMAND ${command} ${limit} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
endif()
string(TIMESTAMP ended "%s")
math(EXPR seconds "${ended} - ${started}")
string(LENGTH "${out}" out_len)
set(how "after about ${seconds} s, ${out_len} bytes of output")

# Shows the output and fails; a skip in it no longer reads as one.
macro(fail why)
  string(REPLACE "[  SKIPPED ]" "[ (skipped) ]" shown "${out}")
  message("${shown}")
  message(FATAL_ERROR "run_checked: ${why} ${how}")
endmacro()

if(rc MATCHES "timeout")
  fail("the program ran past its time limit (${TIMEOUT} s) and was stopped")
elseif(NOT rc STREQUAL "0")
  fail("the program ended with status '${rc}'")
endif()
foreach(report "ERROR: AddressSanitizer" "ERROR: LeakSanitizer" "WARNING: ThreadSanitizer"
               "ThreadSanitizer: reported" ": runtime error: ")
  string(FIND "${out}" "${report}" at)
  if(at GREATER -1)
    fail("a sanitizer reported a fault ('${report}')")
  endif()
endforeach()

if(DEFINED EXPECT)
  if(NOT out MATCHES "${EXPECT}")
    fail("status 0 but no line matching '${EXPECT}'")
  endif()
  message("${out}")
  return()
endif()

# GoogleTest's summary, last in its output: "[  PASSED  ] 3 tests." and, when some were skipped,
# "[  SKIPPED ] 1 test, listed below:".
set(passed 0)
set(skipped 0)
if(out MATCHES "(^|\n)\\[  PASSED  \\] ([0-9]+) tests?\\.")
  set(passed ${CMAKE_MATCH_2})
else()
  fail("status 0 but no GoogleTest summary: its tests did not run")
endif()
if(out MATCHES "\n\\[  SKIPPED \\] ([0-9]+) tests?, listed below")
  set(skipped ${CMAKE_MATCH_1})
endif()
if(out MATCHES "\n\\[  FAILED  \\] ")
  fail("status 0 but GoogleTest reported a failure")
endif()
if(passed EQUAL 0 AND skipped EQUAL 0)
  fail("the program ran no test (a filter that matched none?)")
endif()
message("${out}")
if(passed EQUAL 0)
  message("${marker_skipped}")
endif()
