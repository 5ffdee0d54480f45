# Sanitizer and fuzzing builds, by the options VORNSTEAD_SANITIZE and
# VORNSTEAD_FUZZ of the top CMakeLists.txt. Both are meant for build folders
# of their own (scripts/test.sh uses build-asan and build-fuzz); the main
# build sets neither.
#
# VORNSTEAD_SANITIZE (a list as -fsanitize takes it, e.g.
# "address,undefined"): every target is compiled and linked with those
# sanitizers, and a report ends the process, so the test that met it fails.
# VS_SANITIZER_TEST_ENV then holds what an interpreter that loads an
# instrumented module needs (the runtime preloaded, leak checks off, since
# the interpreter itself keeps memory to its end); tests that run such an
# interpreter add it to their ENVIRONMENT.
#
# VORNSTEAD_FUZZ: builds the libFuzzer targets of tests/fuzz and compiles
# every library with the fuzzer's coverage and with address and undefined
# behaviour checks (unless VORNSTEAD_SANITIZE names others). libFuzzer
# comes with clang only.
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
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE vs_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${vs_libasan}" OR NOT EXISTS "${vs_libasan}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know its libasan.so (${vs_libasan})")
    endif()
    list(APPEND VS_SANITIZER_TEST_ENV "LD_PRELOAD=${vs_libasan}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()
