#!/usr/bin/env bash
# Runs the libFuzzer targets of a VORNSTEAD_FUZZ build, several at once:
# each runs over its seed corpus and then fuzzes for a while.
#
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS [JOBS] [TARGET...]
#   BUILD_DIR  a build configured with -DVORNSTEAD_FUZZ=ON, target `fuzz` built
#   SECONDS    how long each target fuzzes once its seeds have run
#   JOBS       how many targets run at once (default: the number of CPUs)
#   TARGET     names as in tests/fuzz/CMakeLists.txt (default: all of them)
#
# The seeds (tests/fuzz/corpus/<name>) stay as they are: what a run adds goes
# to BUILD_DIR/fuzz/corpus/<name>, which later runs start from. A crash, a
# broken property, a sanitizer report, a time-out (60 s for one input) or
# running out of memory (2 GB) is written to BUILD_DIR/fuzz/findings/<name>/
# and fails the run. Each target's log is BUILD_DIR/fuzz/logs/<name>.log; the
# last lines printed give each target's executions and coverage.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR SECONDS [JOBS] [TARGET...]}" && pwd)"
seconds="${2:?usage: run.sh BUILD_DIR SECONDS [JOBS] [TARGET...]}"
jobs="${3:-$(nproc)}"
shift $(( $# < 3 ? $# : 3 ))

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

out="$build/fuzz"
mkdir -p "$out/logs"

# Leaks of libraries outside the project are passed over; reports name
# functions and lines when a symbolizer is at hand.
export LSAN_OPTIONS="suppressions=$here/../../cmake/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      ASAN_SYMBOLIZER_PATH="$(readlink -f "$(command -v "$s")")"
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi

run_one() {
  local name="$1" exe="$build/tests/fuzz/fuzz_$1"
  [ -x "$exe" ] || { echo "$name: $exe is not built" >"$out/logs/$name.log"; return 1; }
  mkdir -p "$out/corpus/$name" "$out/findings/$name"
  local dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  local log="$out/logs/$name.log"
  # libFuzzer runs every seed before it fuzzes, however long that takes, and
  # counts its time limit from its start, so a target whose seeds are slow
  # would not fuzz at all. It is asked instead to stop SECONDS after its log
  # says the seeds have run (INITED): on SIGUSR1 it finishes the input at
  # hand and ends as a completed run. The time limit is only a backstop.
  # An input at a reader's bounds (a sheet of eight million cells) takes
  # some 25 s in an unoptimised sanitizer build; the time-out for one input
  # leaves room for that on a busy machine and still catches a hang.
  "$exe" -max_total_time=$((seconds + 900)) -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$name/" "${dict[@]}" \
    "$out/corpus/$name" "$here/corpus/$name" >"$log" 2>&1 &
  local pid=$! ticks
  until grep -q -a -E '^#[0-9]+[[:space:]]+INITED' "$log"; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  for ((ticks = seconds * 5; ticks > 0; ticks--)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -USR1 "$pid" 2>/dev/null || true
  wait "$pid"
}

# At most `jobs` targets at once; each one's status is kept by name.
declare -A pid_of=()
status=0
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$name" &
  pid_of[$name]=$!
done
for name in "${targets[@]}"; do
  if wait "${pid_of[$name]}"; then result=ok; else result=FAILED; status=1; fi
  # libFuzzer's last status line: "#<runs> ... cov: <edges> ft: <features> corp: <units>/<size> ...".
  last="$(grep -a -E '^#[0-9]+' "$out/logs/$name.log" | tail -n 1 || true)"
  printf '%-16s %-6s %s\n' "$name" "$result" "$last"
  if [ "$result" = FAILED ]; then tail -n 40 "$out/logs/$name.log" | sed "s/^/  $name: /"; fi
done
exit "$status"
