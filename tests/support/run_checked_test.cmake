# run_checked.cmake passes only programs that ran and passed:
#   cmake -DRUN_CHECKED=<script> -DEXE=<a GoogleTest program> -DTEST=<Suite.Name in it>
#         [-DEMULATOR=a|b|...] -P run_checked_test.cmake
# Stand-in programs (this script again, with -DFAKE_OUT and -DFAKE_STATUS) print what a test
# program might and end as it might; the real program is run with a filter that matches nothing
# and with one that matches a test.
cmake_minimum_required(VERSION 3.25)

if(DEFINED FAKE_OUT)
  # The stand-in: FAKE_OUT with "|" for line ends on standard output, then status FAKE_STATUS.
  string(REPLACE "|" "\n" text "${FAKE_OUT}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${text}")
  if(NOT FAKE_STATUS EQUAL 0)
    message(FATAL_ERROR "stand-in ends with a failure")
  endif()
  return()
endif()

foreach(var RUN_CHECKED EXE TEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_checked_test: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(failures 0)

# check(<name> PASS|FAIL|SKIP <text the launcher must print> [EXPECT <regex>] [TIMEOUT <s>]
#       -- <program...>)
function(check name outcome needle)
  cmake_parse_arguments(arg "" "EXPECT;TIMEOUT" "" ${ARGN})
  list(POP_FRONT arg_UNPARSED_ARGUMENTS dashes)
  set(defs)
  if(DEFINED arg_EXPECT)
    list(APPEND defs "-DEXPECT=${arg_EXPECT}")
  endif()
  if(DEFINED arg_TIMEOUT)
    list(APPEND defs "-DTIMEOUT=${arg_TIMEOUT}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${defs} -P ${RUN_CHECKED} -- ${arg_UNPARSED_ARGUMENTS}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(ok TRUE)
  if(outcome STREQUAL "FAIL" AND rc EQUAL 0)
    set(ok FALSE)
  elseif(NOT outcome STREQUAL "FAIL" AND NOT rc EQUAL 0)
    set(ok FALSE)
  endif()
  string(FIND "${out}" "${needle}" at)
  if(at EQUAL -1)
    set(ok FALSE)
  endif()
  set(marker "run_checked: every selected test was skipped")
  string(FIND "${out}" "${marker}" skip_at)
  if(outcome STREQUAL "SKIP" AND skip_at EQUAL -1)
    set(ok FALSE)
  elseif(NOT outcome STREQUAL "SKIP" AND skip_at GREATER -1)
    set(ok FALSE)
  endif()
  # GoogleTest's own skip text would make ctest count a failure as a skip.
  string(FIND "${out}" "[  SKIPPED ]" gtest_skip_at)
  if(outcome STREQUAL "FAIL" AND gtest_skip_at GREATER -1)
    set(ok FALSE)
  endif()
  if(ok)
    message(STATUS "ok: ${name}")
  else()
    message(STATUS "WRONG: ${name}: expected ${outcome} with '${needle}', got status ${rc}:\n${out}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

# The stand-in's -D options go before its -P: cmake takes the ones after it as the script's.
set(fake ${CMAKE_COMMAND} -DFAKE_STATUS=0)
set(fake_failing ${CMAKE_COMMAND} -DFAKE_STATUS=1)
set(self -P ${CMAKE_CURRENT_LIST_FILE})
set(head "Running main()|[==========] 1 test from 1 test suite ran. (3 ms total)|")

check(silent_status_0 FAIL "no GoogleTest summary" -- ${fake} -DFAKE_OUT= ${self})
check(summary_then_status_1 FAIL "ended with status" --
      ${fake_failing} "-DFAKE_OUT=${head}[  PASSED  ] 1 test.|" ${self})
check(passed PASS "[  PASSED  ] 1 test." -- ${fake} "-DFAKE_OUT=${head}[  PASSED  ] 1 test.|" ${self})
check(skipped SKIP "[  SKIPPED ] 1 test, listed below:" --
      ${fake} "-DFAKE_OUT=${head}[  PASSED  ] 0 tests.|[  SKIPPED ] 1 test, listed below:|" ${self})
check(skipped_then_status_1 FAIL "ended with status" --
      ${fake_failing} "-DFAKE_OUT=${head}[  PASSED  ] 0 tests.|[  SKIPPED ] 1 test, listed below:|" ${self})
check(hangs FAIL "ran past its time limit" TIMEOUT 1 -- ${CMAKE_COMMAND} -E sleep 30)
check(none_ran FAIL "ran no test" --
      ${fake} "-DFAKE_OUT=[==========] 0 tests from 0 test suites ran. (0 ms total)|[  PASSED  ] 0 tests.|" ${self})
check(failure_reported_with_status_0 FAIL "reported a failure" --
      ${fake} "-DFAKE_OUT=${head}[  PASSED  ] 0 tests.|[  FAILED  ] 1 test, listed below:|" ${self})
check(leak_after_summary FAIL "sanitizer reported" --
      ${fake} "-DFAKE_OUT=${head}[  PASSED  ] 1 test.|==7==ERROR: LeakSanitizer: detected memory leaks|" ${self})
check(race_after_summary FAIL "sanitizer reported" --
      ${fake} "-DFAKE_OUT=${head}[  PASSED  ] 1 test.|WARNING: ThreadSanitizer: data race (pid=7)|" ${self})
check(expected_line PASS "all checks passed" EXPECT "all checks passed" --
      ${fake} "-DFAKE_OUT=prog: all checks passed|" ${self})
check(expected_line_missing FAIL "no line matching" EXPECT "all checks passed" --
      ${fake} "-DFAKE_OUT=prog: 2 checks failed|" ${self})
# Wine's loader aborting at exit after a passing summary: run once more, and that run counts. The
# stand-ins are shell scripts (lines, not ";", which would split the list) named like the emulator,
# as the launcher asks; the first aborts so on its first run only.
set(once ${CMAKE_CURRENT_BINARY_DIR}/run_checked_test.once)
file(REMOVE ${once})
set(summary "echo '[  PASSED  ] 1 test.'")
set(abort "echo 'Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed!'")
check(wine_exit_abort_then_pass PASS "running it once more" --
      sh -c "${summary}\ntest -e '${once}' && exit 0\n: > '${once}'\n${abort}\nexit 127" fake-wine64)
file(REMOVE ${once})
check(wine_exit_abort_twice FAIL "status '127'" --
      sh -c "${summary}\n${abort}\nexit 127" fake-wine64)
check(exit_abort_not_under_wine FAIL "status '127'" -- sh -c "${summary}\n${abort}\nexit 127" other)
check(wine_exit_abort_after_a_failure FAIL "status '127'" --
      sh -c "echo '[  FAILED  ] 1 test, listed below:'\n${abort}\nexit 127" fake-wine64)
# Wine ending a program at once without a byte of output: once more, and that run counts; a
# program that never prints fails, and so does a silent failure outside Wine.
file(REMOVE ${once})
check(wine_start_failure_then_pass PASS "it never started" --
      sh -c "test -e '${once}' && { ${summary}\nexit 0\n}\n: > '${once}'\nexit 1" fake-wine64)
file(REMOVE ${once})
check(wine_start_failure_twice FAIL "status '1'" -- sh -c "exit 1" fake-wine64)
check(silent_failure_not_under_wine FAIL "status '1'" -- sh -c "exit 1" other)

# The real program, in the cross build through the emulator.
check(real_filter_matching_nothing FAIL "ran no test" --
      ${emulator} ${EXE} --gtest_filter=NoSuchSuite.NoSuchTest)
check(real_test PASS "[       OK ] ${TEST}" -- ${emulator} ${EXE} --gtest_filter=${TEST})

if(failures GREATER 0)
  message(FATAL_ERROR "run_checked_test: ${failures} case(s) judged wrongly")
endif()
message(STATUS "run_checked_test: every case judged as it should be")
