#!/usr/bin/env bash
# Installs what is needed, checks that every source compiles on its own,
# builds, and runs the whole test suite, the same suite built with
# sanitizers, every fuzz target for a short while, and the demo.
# Usage: scripts/test.sh [sources|main|asan|fuzz|demo]... (default: all
# five, in that order, which is what CI runs)
#
#   sources  ./build-sources, configured without unity batches and never
#         built: each C++ source of src/, python/ and bench/ and each
#         header of src/ compiled on its own with g++, warnings as errors,
#         syntax only (scripts/check_sources.py; --all adds the tests);
#         named with other phases, it runs beside them at idle priority
#         and reports at the end
#   main  ./build, g++, warnings as errors, the suite (but for the fuzz
#         targets' seed replays, which the fuzz phase runs)
#   asan  ./build-asan, clang with -fsanitize=address,undefined, the suite
#         but for the Chromium tests of tests/web and the tests listed in
#         tests/sanitizer_skip.txt, each test program as four shards (a
#         sanitizer report ends and fails the shard that met it; the
#         Python tests run with the runtime preloaded and leak checks off
#         for the interpreter)
#   fuzz  the same ./build-asan, whose libraries carry the fuzzer's coverage:
#         the libFuzzer targets of tests/fuzz, each run over its seed corpus
#         and then fuzzed, FUZZ_JOBS (default: one per processor) at once,
#         for FUZZ_WALL seconds in all (default 120) whatever the number of
#         processors: a smoke run that keeps CI short (FUZZ_SECONDS gives
#         each target that long instead; longer runs are tests/fuzz/run.sh)
#   demo  scripts/demo.sh, the README's first command, in ./build-demo,
#         configured afresh on every run with the default configuration (and
#         warnings as errors): the flags of the main build, so the compiler
#         cache serves its build and the phase costs the demo's run
#
# The tests run two more than processors at once (TEST_JOBS sets another
# number).
#
# Each build folder keeps its own configuration, and all share the compiler
# cache. The time each phase took, on the wall clock and in processor time,
# is printed when it ends and again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=("$@")
((${#phases[@]})) || phases=(sources main asan fuzz demo)
jobs="$(nproc)"
# The suite mostly waits (on Chromium, servers, child programs and their
# deadlines): at one test a processor, two processors were a third busy
# over the main phase. Two tests more than processors (TEST_JOBS sets
# another number), twice as many on two processors, keep them busier
# without starving a test of its time on a larger machine.
test_jobs="${TEST_JOBS:-$((jobs + 2))}"

# ctest starts the tests it knows to be slow first, from the times it keeps
# in its build folder; a fresh folder has none, and the slowest tests, last
# in the list, would then run one after another at the end. A fresh folder
# gets the times of the slow tests from runs of the main and sanitizer
# phases on two processors (tests/ctest_cost_seed.txt, ctest's own format;
# the sanitizer build's shards among them), which ctest then keeps up to
# date itself. The times only order the tests.
seed_test_times() {
  local kept="$1/Testing/Temporary/CTestCostData.txt"
  [ -e "$kept" ] || install -D -m 644 tests/ctest_cost_seed.txt "$kept"
}

# Both builds are unity builds (cmake/Speed.cmake), which roughly halves
# their compile time on a machine with an empty compiler cache.
#
# The main build keeps the optimisation of a release build, so the suite
# tests the code as it ships and g++ warns as it does there; its libraries
# carry line tables only, which is what a failure's backtrace needs (full
# debug information took a third of their compile time). These are the
# project's defaults (CMakeLists.txt, cmake/Speed.cmake), named here so that
# a ./build configured otherwise is set back; the demo phase builds with the
# defaults, so both must stay the same for the cache to serve the demo.
# The header checks are left out: the sources phase checks every header.
#
# The seed replays of tests/fuzz are left out too: the fuzz phase runs every
# target over its seeds before it fuzzes, under the sanitizers.
main_build=(-DVORNSTEAD_WERROR=ON -DVORNSTEAD_UNITY=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DVORNSTEAD_HEADER_CHECK=OFF -DVORNSTEAD_SKIP_TESTS=fuzz)

# A unity batch can hide a missing include, which a build of a source on its
# own (a working build, a newcomer's) then meets: every source is compiled
# alone, syntax only, which parses and checks it without generating code;
# the headers of src/ are checked on their own in the same pass, which makes
# the main build's header checks (cmake/HeaderCheck.cmake) redundant there.
# The folder is configured, never built.
phase_sources() {
  scripts/setup.sh --build-dir build-sources --configure-only -DVORNSTEAD_WERROR=ON -DVORNSTEAD_UNITY=OFF \
    -DVORNSTEAD_HEADER_CHECK=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" &&
    scripts/check_sources.py build-sources "$jobs"
}

phase_main() {
  # Warnings fail the build here, so CI keeps it free of them.
  scripts/setup.sh "${main_build[@]}" &&
    seed_test_times build &&
    ctest --test-dir build --output-on-failure -j"$test_jobs"
}

# The sanitizer build, shared by the asan and fuzz phases: clang, so that
# the fuzz targets link the very libraries the suite ran on. It builds what
# those phases run: neither the header checks (the sources phase has them),
# the benchmark programs, nor the Chromium tests it does not run. It is not
# optimised: the sanitizers check the same at -O0, where instrumented code
# compiles in half the time, and the suite, bound by its waits more than
# its processor, takes a few minutes more on two processors.
#
# Its tests run as four ctest tests a test program (googletest's shards)
# rather than one a test: an instrumented program takes a few tenths of a
# second of processor time to start and to end with its leak check, which
# over the suite's 1,700 tests cost more than the tests themselves.
sanitizer_build=(--build-dir build-asan -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
  -DVORNSTEAD_WERROR=ON -DVORNSTEAD_SANITIZE=address,undefined -DVORNSTEAD_FUZZ=ON
  -DVORNSTEAD_HEADER_CHECK=OFF -DVORNSTEAD_BENCH=OFF -DVORNSTEAD_SKIP_TESTS=web -DVORNSTEAD_TEST_SHARDS=4
  -DVORNSTEAD_UNITY=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG")

phase_asan() {
  scripts/setup.sh "${sanitizer_build[@]}" || return
  # Leaks of libraries outside the project are passed over; an undefined
  # behaviour report shows where it came from. The tests of tests/web drive
  # Chromium and take some four fifths of the suite's time; under the
  # sanitizers they would take CI past its budget, so they run in the main
  # phase only (configure build-asan with -DVORNSTEAD_SKIP_TESTS= and run
  # `ctest --test-dir build-asan -L web` to run them by hand).
  #
  # The other tests that drive Chromium, listed in tests/sanitizer_skip.txt,
  # are left to the main phase too, but for a few that take the browser
  # paths end to end (the file says which and why), and so are the agent
  # tests listed there whose time goes to Node.js frameworks.
  #
  # The tests of a shard are left out by googletest's negative filter; a
  # ctest test of that name (one not run by googletest) by ctest.
  local names skip
  names="$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' tests/sanitizer_skip.txt)"
  skip="$(sed -e 's/\./\\./g' <<<"$names" | paste -sd '|')"
  seed_test_times build-asan
  GTEST_FILTER="-$(paste -sd ':' <<<"$names")" \
    LSAN_OPTIONS="suppressions=$PWD/cmake/lsan_suppressions.txt" UBSAN_OPTIONS="print_stacktrace=1:suppressions=$PWD/cmake/ubsan_suppressions.txt" \
    ctest --test-dir build-asan --output-on-failure -j"$test_jobs" ${skip:+-E "^($skip)\$"}
}

phase_fuzz() {
  local fuzz_jobs="${FUZZ_JOBS:-$jobs}" seconds="${FUZZ_SECONDS:-}"
  scripts/setup.sh --target fuzz "${sanitizer_build[@]}" || return
  if [ -z "$seconds" ]; then
    # The targets run fuzz_jobs at once, so they take rounds of a target's
    # time each: the time is shared out so that the rounds fill FUZZ_WALL.
    # A target first runs over its seeds, then fuzzes what is left of its
    # time (at least a few seconds, whatever the share).
    local targets rounds
    targets="$(find tests/fuzz/corpus -mindepth 1 -maxdepth 1 -type d | wc -l)"
    rounds=$(((targets + fuzz_jobs - 1) / fuzz_jobs))
    seconds=$((${FUZZ_WALL:-120} / (rounds > 0 ? rounds : 1)))
    ((seconds >= 5)) || seconds=5
  fi
  echo "fuzz: $seconds s a target, $fuzz_jobs at once" >&2
  tests/fuzz/run.sh build-asan "$seconds" "$fuzz_jobs"
}

# The README's first command as a newcomer runs it, in a build folder of its
# own configured afresh: the default configuration, with warnings as errors
# as in the main build, whose objects the compiler cache then serves.
phase_demo() {
  rm -rf build-demo
  scripts/demo.sh --build-dir build-demo -DVORNSTEAD_WERROR=ON
}

# Processor milliseconds (user and system) the phases' programs have used so far,
# from bash's `times`, whose second line is its finished children's: with
# the wall time it shows what a phase costs whatever else the machine runs.
cpu_file="$(mktemp)"
# Sets `cpu` (not a command substitution: a subshell counts its own children).
cpu_seconds() {
  local lines total=0 part
  times >"$cpu_file"
  mapfile -t lines <"$cpu_file"
  for part in ${lines[1]}; do
    [[ "$part" =~ ^([0-9]+)m([0-9]+)\.([0-9]{3})s$ ]] || continue
    total=$((total + (10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}) * 1000 + 10#${BASH_REMATCH[3]}))
  done
  cpu=$total
}

# The check of the sources costs a build's worth of processor time. When
# other phases run too, it runs beside them from the start, at idle priority
# (the scheduler gives it a processor only when nothing else wants one), so
# it takes whatever time they leave (link steps, tests waiting on browsers,
# servers and deadlines) without slowing them, and runs alone only for what
# is left at the end; its messages are kept and printed, and its result
# counted, at the end.
background_pid=""
background_log="$(mktemp)"
background_status="$(mktemp)"
trap 'rm -f "$cpu_file" "$background_log" "$background_status"; [ -z "$background_pid" ] || kill -TERM -- "-$background_pid" 2>/dev/null || true' EXIT

start_background_sources() {
  # A job of its own process group, so that a run that ends early can stop
  # it with every compiler it started.
  set -m
  (
    trap - EXIT
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    ionice -c 3 -p "$BASHPID" >/dev/null 2>&1 || true
    cpu_file="$(mktemp)"
    start=$SECONDS
    code=0
    phase_sources || code=$?
    cpu_seconds
    rm -f "$cpu_file"
    echo "$code $((SECONDS - start)) $(((cpu + 500) / 1000))" >"$background_status"
  ) </dev/null >"$background_log" 2>&1 &
  background_pid=$!
  set +m
}

# Waits for the check started beside the other phases, prints what it said,
# and adds its time to the report. Returns its result.
finish_background_sources() {
  local code=0 wall cpu_used
  echo "=== sources (beside the other phases, at idle priority)" >&2
  wait "$background_pid" || true
  background_pid=""
  cat "$background_log" >&2
  if read -r code wall cpu_used <"$background_status"; then
    report+=("=== time: sources $wall s ($cpu_used s of processor time, beside the other phases)")
  else
    code=1
    report+=("=== time: sources (ended without a result)")
  fi
  echo "${report[-1]}" >&2
  return "$code"
}

# The phases run as conditions, where `set -e` does not apply: each one
# chains its commands, so a failed build fails its phase.
for phase in "${phases[@]}"; do
  case "$phase" in
    sources | main | asan | fuzz | demo) ;;
    *) echo "unknown phase '$phase' (sources, main, asan, fuzz, demo)" >&2; exit 2 ;;
  esac
done
status=0
report=()
if ((${#phases[@]} > 1)) && [[ " ${phases[*]} " == *" sources "* ]]; then
  start_background_sources
  foreground=()
  for phase in "${phases[@]}"; do [ "$phase" = sources ] || foreground+=("$phase"); done
  phases=("${foreground[@]}")
fi
for phase in "${phases[@]}"; do
  echo "=== $phase" >&2
  start=$SECONDS
  cpu_seconds
  cpu_start=$cpu
  if ! "phase_$phase"; then status=1; fi
  cpu_seconds
  report+=("=== time: $phase $((SECONDS - start)) s ($(((cpu - cpu_start + 500) / 1000)) s of processor time)")
  echo "${report[-1]}" >&2
  # A red phase ends the run: later phases would only repeat its failure.
  if ((status != 0)); then
    report+=("=== failed: $phase (later phases not run)")
    break
  fi
done
if [ -n "$background_pid" ]; then
  if ((status != 0)); then
    # The run has failed already: the check is stopped rather than awaited.
    kill -TERM -- "-$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
    background_pid=""
    report+=("=== sources: stopped, as the run had failed")
  elif ! finish_background_sources; then
    status=1
    report+=("=== failed: sources")
  fi
fi
printf '%s\n' "${report[@]}" >&2
exit "$status"
