# Build helpers shared by every target of the project.

# Warnings are errors everywhere, the MinGW cross build included.
function(rpcwire_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wno-unused-parameter)
  if(RPCWIRE_THREAD_SAFETY)
    # After -Wall, which would turn mismatched-tags back on: the C header declares the records as
    # structs, the C++ code as classes, which matters only to the Microsoft ABI.
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta -Wno-mismatched-tags)
  endif()
endfunction()

# A shared library that exports exactly the names listed in cmake/exports/<export_list>.txt.
# On Linux a version script hides everything else (inline code of the C++ library included);
# on Windows the sources mark their exports with __declspec(dllexport).
function(rpcwire_export_list target export_list)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/exports/${export_list}.txt)
  if(NOT WIN32)
    file(STRINGS ${list_file} names)
    list(JOIN names ";\n    " body)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${script} "{\n  global:\n    ${body};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
  set_property(TARGET ${target} PROPERTY RPCWIRE_EXPORT_LIST ${list_file})
endfunction()

# A shared library resolves every name it uses when it is linked, so a source left out of its list
# fails the build instead of the first program that loads it. (A Windows DLL is always linked this
# way; the flag only restates it there.) Clang's sanitizers are the exception: their run time is
# linked into the executable only, so a sanitized shared library has undefined names by design.
function(rpcwire_no_undefined target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--no-undefined")
endfunction()

# Libraries find their siblings next to themselves, never through the working directory.
function(rpcwire_runpath target)
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()

# rpcwire_skipped_test(name reason): a test that cannot run on this machine (a tool is missing)
# is registered all the same, so that ctest lists it as skipped with its reason instead of
# leaving it out without a word and the count shrinking.
function(rpcwire_skipped_test name reason)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "${name} skipped: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "${name} skipped: ")
endfunction()
