# Compiles each case of lock_cases.cc with clang's thread-safety analysis as errors: the GOOD_
# cases must compile, the BAD_ cases must fail with a thread-safety diagnostic (and no other
# error), so the annotations are shown to be both accepted and enforced.
# Usage: cmake -DCLANGXX=clang++ -DSOURCE=lock_cases.cc -DINCLUDES="a;b" -P lock_annotations.cmake
set(good GOOD_SCOPED_LOCK GOOD_MUTEX_LOCK GOOD_CHANNEL)
set(bad BAD_NO_LOCK BAD_POINTEE_NO_LOCK BAD_REQUIRES_NO_LOCK BAD_AFTER_UNLOCK BAD_IN_UNLOCKED_SCOPE
        BAD_SECOND_ENTRY BAD_MUTEX_UNLOCKED BAD_CHANNEL_LOCKED_FORM_WITHOUT_LOCK
        BAD_CHANNEL_SECOND_ENTRY)
set(flags -std=c++17 -fsyntax-only -Wall -Wextra -Wno-mismatched-tags -Werror -Wthread-safety
          -Wthread-safety-beta)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

set(failures 0)
foreach(name ${good} ${bad})
  execute_process(COMMAND ${CLANGXX} ${flags} -D${name} ${SOURCE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
  # Every error the compiler gave, and those of them that the analysis gave.
  string(REGEX MATCHALL "error: [^\n]*" errors "${out}")
  string(REGEX MATCHALL "error: [^\n]*\\[-Werror,-Wthread-safety[^\n]*" analysis "${errors}")
  list(LENGTH errors n_errors)
  list(LENGTH analysis n_analysis)
  if(name MATCHES "^GOOD_")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: should compile, but:\n${out}")
      math(EXPR failures "${failures} + 1")
    else()
      message(STATUS "${name}: compiles")
    endif()
  elseif(rc EQUAL 0 OR n_analysis EQUAL 0 OR NOT n_analysis EQUAL n_errors)
    message(SEND_ERROR "${name}: should fail with thread-safety errors only, but (rc ${rc}):\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    list(GET analysis 0 first)
    message(STATUS "${name}: refused: ${first}")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} lock annotation case(s) went wrong")
endif()
