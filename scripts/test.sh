#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite, the same
# suite built with sanitizers, and every fuzz target for a short while.
# Usage: scripts/test.sh [main|asan|fuzz]... (default: all three, in that
# order, which is what CI runs)
#
#   main  ./build, warnings as errors, the suite
#   asan  ./build-asan, g++ with -fsanitize=address,undefined, the suite
#         but for the Chromium tests of tests/web (a sanitizer report fails
#         the test that met it; the Python tests run with the runtime
#         preloaded and leak checks off for the interpreter)
#   fuzz  ./build-fuzz, clang with libFuzzer, every target of tests/fuzz
#         for FUZZ_SECONDS (default 30) over its seed corpus, FUZZ_JOBS
#         (default: one per processor) at once: a smoke run that keeps CI
#         short; longer runs are tests/fuzz/run.sh with more seconds
#
# Each build folder keeps its own configuration, and all of them share the
# compiler cache. The time each phase took is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=("$@")
((${#phases[@]})) || phases=(main asan fuzz)
jobs="$(nproc)"
times=()

phase_main() {
  # Warnings fail the build here, so CI keeps it free of them.
  scripts/setup.sh -DVORNSTEAD_WERROR=ON &&
    ctest --test-dir build --output-on-failure -j"$jobs"
}

phase_asan() {
  # Warnings are the main build's business: under the sanitizers g++ warns
  # of faults its analysis only imagines.
  scripts/setup.sh --build-dir build-asan -DVORNSTEAD_WERROR=OFF -DVORNSTEAD_SANITIZE=address,undefined || return
  # Leaks of libraries outside the project are passed over; an undefined
  # behaviour report shows where it came from. The tests of tests/web drive
  # Chromium and take some four fifths of the suite's time; under the
  # sanitizers they would take CI past its half hour, so they run in the
  # main phase only (`ctest --test-dir build-asan -L web` runs them by
  # hand).
  LSAN_OPTIONS="suppressions=$PWD/cmake/lsan_suppressions.txt" UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE '^web$'
}

phase_fuzz() {
  scripts/setup.sh --build-dir build-fuzz --target fuzz -DVORNSTEAD_WERROR=ON -DVORNSTEAD_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 &&
    tests/fuzz/run.sh build-fuzz "${FUZZ_SECONDS:-30}" "${FUZZ_JOBS:-$jobs}"
}

# The phases run as conditions, where `set -e` does not apply: each one
# chains its commands, so a failed build fails its phase.
status=0
for phase in "${phases[@]}"; do
  case "$phase" in
    main | asan | fuzz) ;;
    *) echo "unknown phase '$phase' (main, asan, fuzz)" >&2; exit 2 ;;
  esac
  echo "=== $phase" >&2
  start=$SECONDS
  if ! "phase_$phase"; then status=1; fi
  times+=("$phase $((SECONDS - start)) s")
  # A red phase ends the run: later phases would only repeat its failure.
  ((status == 0)) || break
done
printf '=== time: %s\n' "${times[@]}" >&2
exit "$status"
