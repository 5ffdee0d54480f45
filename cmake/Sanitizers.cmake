# Sanitizer and fuzzing builds, by the options VORNSTEAD_SANITIZE and
# VORNSTEAD_FUZZ of the top CMakeLists.txt, meant for a build folder of their
# own; the main build sets neither. scripts/test.sh sets both in one clang
# build folder, build-asan, whose suite its sanitizer phase runs and whose
# fuzz targets its fuzzing phase builds and runs, so the engine is compiled
# with the sanitizers once.
#
# VORNSTEAD_SANITIZE (a list as -fsanitize takes it, e.g.
# "address,undefined"): every target is compiled and linked with those
# sanitizers, and a report ends the process, so the test that met it fails.
# VS_SANITIZER_TEST_ENV then holds what an interpreter that loads an
# instrumented module needs (the runtime preloaded, leak checks off, since
# the interpreter itself keeps memory to its end); tests that run such an
# interpreter add it to their ENVIRONMENT.
#
# VORNSTEAD_FUZZ: the targets of tests/fuzz are libFuzzer programs, built by
# the target `fuzz` only, and every library is compiled with the fuzzer's
# coverage and with address and undefined behaviour checks (unless
# VORNSTEAD_SANITIZE names others). The other programs and the tests link the
# same libraries: the coverage hooks do nothing outside a fuzz target.
# libFuzzer comes with clang only.
set(VS_SANITIZER_TEST_ENV)

if(VORNSTEAD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORNSTEAD_FUZZ needs clang for libFuzzer: configure with "
                        "-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  if(NOT VORNSTEAD_SANITIZE)
    set(VORNSTEAD_SANITIZE "address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VORNSTEAD_SANITIZE)
  add_compile_options(-fsanitize=${VORNSTEAD_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORNSTEAD_SANITIZE})
  # The sanitizers' checks confuse g++'s flow analysis, which then warns of
  # values it takes to be uninitialized in code that initializes them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # Every test starts a program, so an instrumented program's start-up is
  # most of the suite's time. Position-independent, it carries millions of
  # relative relocations (one per instrumented global and table entry) that
  # the loader applies at each start, over a second each time; linked at a
  # fixed address it has none. Line tables are all a report needs, and
  # they keep the programs a fraction of the size of full debug info.
  # (The Python module stays position-independent: only executables.)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  add_compile_options(-g1)
  if(VORNSTEAD_SANITIZE MATCHES "address")
    # The shared runtime, which a module loaded into an uninstrumented
    # interpreter needs (programs carry theirs: clang links it statically).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(vs_asan_runtime libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      set(vs_asan_runtime libasan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${vs_asan_runtime}
                    OUTPUT_VARIABLE vs_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${vs_libasan}" OR NOT EXISTS "${vs_libasan}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know its ${vs_asan_runtime} (${vs_libasan})")
    endif()
    list(APPEND VS_SANITIZER_TEST_ENV "LD_PRELOAD=${vs_libasan}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()
