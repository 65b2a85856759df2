# Installs the build into a fresh prefix and builds and runs a consumer against it, once through
# find_package(rpcwire CONFIG) and once through pkg-config.
#
# cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DVERSION=... -DC_COMPILER=...
#       -DGENERATOR=... -DPKG_CONFIG=... [-DC_FLAGS=... -DLINK_FLAGS=...] -P install_test.cmake
# A Windows cross build adds -DWINDOWS=1 -DEMULATOR=a|b|... -DTOOLCHAIN_FILE=...: the consumer is
# built with that toolchain and every installed program runs through the emulator (Wine).
foreach(var BUILD_DIR CONSUMER_DIR WORK_DIR VERSION C_COMPILER GENERATOR PKG_CONFIG)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test: ${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install_test: ${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS ${WORK_DIR}/prefix/${path})
    message(FATAL_ERROR "install_test: ${path} was not installed")
  endif()
endfunction()

# A port for the consumer's proxy, away from the ephemeral range; a clash is unlikely and shows as
# a clear failure of the consumer.
string(RANDOM LENGTH 4 ALPHABET 0123456789 suffix)
math(EXPR port "20000 + ${suffix}")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

if(WINDOWS)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  set(exe .exe)
  # The DLLs, the command beside them, and an import library for linking rpcwire.dll.
  set(layout bin/rpcwire.exe bin/rpcwire.dll bin/kvstore.dll bin/journal.dll bin/osbase.dll
             bin/conx.dll bin/tlsengine.dll lib/rpcwire.dll.a)
else()
  set(emulator "")
  set(exe "")
  # The platform libraries in rpcwire's own folder, out of the system's library folder's way.
  set(layout bin/rpcwire lib/librpcwire.so lib/rpcwire/libkvstore.so lib/rpcwire/libjournal.so
             lib/rpcwire/libtlsengine.so lib/rpcwire/libosbase.so.0 lib/rpcwire/libconx.so.0
             share/man/man1/rpcwire.1.gz share/doc/rpcwire/copyright)
  foreach(generic libkvstore.so libjournal.so libtlsengine.so libosbase.so libosbase.so.0
                  libconx.so libconx.so.0 rpcwire/libosbase.so rpcwire/libconx.so)
    if(EXISTS ${prefix}/lib/${generic})
      message(FATAL_ERROR "install_test: lib/${generic} was installed")
    endif()
  endforeach()
endif()

# Wine reads the paths of Windows programs through drive Z:, which is the root of this machine.
function(native_path path out)
  if(WINDOWS)
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The layout users rely on; the platform headers are private and must not be there.
foreach(path include/rpcwire.h include/rpcwire_proxy.h ${layout} lib/pkgconfig/rpcwire.pc
             lib/cmake/rpcwire/rpcwireConfig.cmake lib/cmake/rpcwire/rpcwireConfigVersion.cmake)
  expect_file(${path})
endforeach()
foreach(private osbase.h conx.h kvstore.h journal.h tlsengine.h)
  if(EXISTS ${prefix}/include/${private})
    message(FATAL_ERROR "install_test: private header ${private} was installed")
  endif()
endforeach()

# The installed command finds its libraries through its own run path (on Windows: beside it).
run("installed rpcwire --version" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
    ${emulator} ${prefix}/bin/rpcwire${exe} --version)
if(NOT last_output MATCHES "rpcwire ${VERSION}")
  message(FATAL_ERROR "install_test: rpcwire --version printed '${last_output}'")
endif()

file(WRITE ${WORK_DIR}/settings.ini "[proxy]\nip = 127.0.0.1\nport = ${port}\ndesc = installed\n")
native_path(${WORK_DIR}/settings.ini settings_file)
native_path(${WORK_DIR}/journal.log journal_file)
# Level 5: the check below wants traces, and warnings and errors alone may be none.
set(run_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH KVSTORE_FILE=${settings_file}
            JOURNAL_FILE=${journal_file} JOURNAL_LEVEL=5)
if(WINDOWS)
  # A Windows program finds rpcwire.dll through PATH; Wine appends WINEPATH to it.
  native_path(${prefix}/bin bin_dir)
  list(APPEND run_env WINEPATH=${bin_dir} ${emulator})
endif()

# 1. find_package(rpcwire CONFIG) from a project outside the tree.
if(WINDOWS)
  # The build's toolchain, but packages are looked for outside the MinGW root as well, where
  # this prefix lies.
  file(WRITE ${WORK_DIR}/toolchain.cmake "include(\"${TOOLCHAIN_FILE}\")\n"
                                         "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)\n")
  set(consumer_toolchain -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/toolchain.cmake)
else()
  set(consumer_toolchain -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build
    -G ${GENERATOR} ${consumer_toolchain} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run("the find_package consumer" ${run_env} ${WORK_DIR}/cmake-build/consumer${exe} ${port})
message(STATUS "find_package consumer: ${last_output}")
file(READ ${WORK_DIR}/journal.log journal)
if(journal STREQUAL "")
  message(FATAL_ERROR "install_test: the proxy wrote no traces: journal not found beside rpcwire?")
endif()

# 2. pkg-config, with nothing but the compiler and the flags it gives.
run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
    ${PKG_CONFIG} --cflags --libs rpcwire)
separate_arguments(flags UNIX_COMMAND "${last_output}")
if(NOT flags MATCHES "-I${prefix}/lib/pkgconfig/../../include" AND NOT flags MATCHES "-I${prefix}/include")
  message(FATAL_ERROR "install_test: pkg-config gave '${last_output}'")
endif()
separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
if(NOT WINDOWS)
  list(APPEND build_flags -Wl,-rpath,${prefix}/lib)
endif()
run("compiling with pkg-config" ${C_COMPILER} -Wall -Wextra -Werror ${build_flags}
    ${CONSUMER_DIR}/consumer.c ${flags} -o ${WORK_DIR}/pc-consumer${exe})
run("the pkg-config consumer" ${run_env} ${WORK_DIR}/pc-consumer${exe} ${port})
message(STATUS "pkg-config consumer: ${last_output}")

# 3. The README's C example, built the way the README says: pkg-config and a run-time path.
if(DEFINED README AND NOT WINDOWS)
  file(READ ${README} readme)
  string(REGEX MATCH "```c\n([^`]*)```" block "${readme}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "install_test: no C example in ${README}")
  endif()
  file(WRITE ${WORK_DIR}/example.c "${CMAKE_MATCH_1}")
  run("compiling the README example" ${C_COMPILER} -Wall -Wextra -Werror ${build_flags}
      ${WORK_DIR}/example.c ${flags} -o ${WORK_DIR}/readme-example)
  run("the README example" ${run_env} ${WORK_DIR}/readme-example)
  message(STATUS "README example: ${last_output}")
  if(NOT last_output STREQUAL "2 + 40 = 42\n")
    message(FATAL_ERROR "install_test: the README example printed '${last_output}'")
  endif()
endif()

# 4. add_subdirectory of the source tree gives the same rpcwire::rpcwire. A plain build only: a
# second build of the whole library is worth its time once.
if(DEFINED SOURCE_DIR AND NOT WINDOWS AND C_FLAGS STREQUAL "")
  run("configuring the add_subdirectory consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR}
      -B ${WORK_DIR}/subdir-build -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER}
      -DRPCWIRE_SOURCE_DIR=${SOURCE_DIR})
  run("building the add_subdirectory consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/subdir-build
      --parallel 4)
  run("the add_subdirectory consumer" ${run_env} ${WORK_DIR}/subdir-build/consumer ${port})
  message(STATUS "add_subdirectory consumer: ${last_output}")
endif()
# 5. The C++ interface: rpcwire.hpp installed beside the C headers, a C++ project through
# find_package, and on Linux the same program and the README's C++ example through pkg-config.
if(DEFINED CXX_COMPILER AND DEFINED CPP_CONSUMER_DIR)
  expect_file(include/rpcwire.hpp)
  if(WINDOWS)
    # The toolchain's own link flags, which make the program carry libstdc++ (a MinGW C++ program
    # imports its DLL otherwise, and the installed tree has none).
    set(cpp_toolchain -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/toolchain.cmake)
  else()
    set(cpp_toolchain -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
                      "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
  endif()
  run("configuring the C++ consumer" ${CMAKE_COMMAND} -S ${CPP_CONSUMER_DIR}
      -B ${WORK_DIR}/cpp-build -G ${GENERATOR} ${cpp_toolchain} -DCMAKE_PREFIX_PATH=${prefix})
  run("building the C++ consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cpp-build)
  run("the find_package C++ consumer" ${run_env} ${WORK_DIR}/cpp-build/cpp_consumer${exe} ${port})
  message(STATUS "find_package C++ consumer: ${last_output}")
  # A MinGW program built by hand would need libstdc++'s DLL beside it, which the installed tree
  # does not carry (the CMake build above links it statically, as the toolchain says).
  if(NOT WINDOWS)
    separate_arguments(cxx_build_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
    list(APPEND cxx_build_flags -Wl,-rpath,${prefix}/lib)
    run("compiling the C++ consumer with pkg-config" ${CXX_COMPILER} -std=c++17 -Wall -Wextra
        -Werror ${cxx_build_flags} ${CPP_CONSUMER_DIR}/cpp_consumer.cc ${flags}
        -o ${WORK_DIR}/pc-cpp-consumer)
    run("the pkg-config C++ consumer" ${run_env} ${WORK_DIR}/pc-cpp-consumer ${port})
    message(STATUS "pkg-config C++ consumer: ${last_output}")
    if(DEFINED README)
      string(REGEX MATCH "```cpp\n([^`]*)```" block "${readme}")
      if(NOT CMAKE_MATCH_1)
        message(FATAL_ERROR "install_test: no C++ example in ${README}")
      endif()
      file(WRITE ${WORK_DIR}/example.cc "${CMAKE_MATCH_1}")
      run("compiling the README's C++ example" ${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror
          ${cxx_build_flags} ${WORK_DIR}/example.cc ${flags} -o ${WORK_DIR}/readme-cpp-example)
      run("the README's C++ example" ${run_env} ${WORK_DIR}/readme-cpp-example)
      message(STATUS "README C++ example: ${last_output}")
      if(NOT last_output STREQUAL "2 + 40 = 42\n")
        message(FATAL_ERROR "install_test: the README's C++ example printed '${last_output}'")
      endif()
    endif()
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
