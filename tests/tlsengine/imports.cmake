# Fails unless OpenSSL is imported by the TLS engine and by none of the other libraries: rpcwire
# loads the engine by name, so that it and a host without OpenSSL keep plain channels.
# Run as: cmake -DREADELF=... -DENGINE=lib -DOTHERS=lib;lib;... -P imports.cmake
function(imports lib out)
  execute_process(COMMAND ${READELF} -d ${lib} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${lib}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${text}")
  set(${out} "${needed}" PARENT_SCOPE)
endfunction()

imports(${ENGINE} engine)
if(NOT engine MATCHES "libssl\\.so\\.3" OR NOT engine MATCHES "libcrypto\\.so\\.3")
  message(FATAL_ERROR "${ENGINE} does not import OpenSSL 3: ${engine}")
endif()
foreach(lib ${OTHERS})
  imports(${lib} needed)
  if(needed MATCHES "libssl|libcrypto|tlsengine")
    message(FATAL_ERROR "${lib} imports what only the TLS engine may: ${needed}")
  endif()
endforeach()
message(STATUS "OpenSSL is imported by the TLS engine alone")
