#!/usr/bin/env bash
# The stalled-image web benchmark: `vornstead run` of
# bench/web/stall.flow.yaml (click to a page whose avatar comes from a server
# that accepts the connection and never answers, check its text, click a
# button there, check the text it writes) side by side with the same steps
# written with Playwright (bench/web/playwright/stall.js), on the same
# Chromium binary and the same loopback server (stall_server.py).
#
#   bench/web/stall.sh [RUNS]
#
# It records the flow once with the step grammar (its wall time is
# printed), runs each side once untimed, then the two alternately RUNS times
# (default 5, or BENCH_RUNS), each run a whole process (the engine's run
# includes its browser start, its recording and its report files;
# Playwright's its browser start), and prints every wall time, each side's
# median and their ratio.
#
# Settings (environment): BENCH_RUNS; CHROME (default /usr/bin/chromium);
# BENCH_RECORDING_DETAIL (full, low or off: `--recording-detail` of the
# recording and the runs; default the engine's own); BENCH_WORK (scratch
# folder for playwright-core, default build/bench-web; installed there from
# npm on first use, never a dependency of the engine, and no browser is
# downloaded). It builds only the `vornstead` target (scripts/setup.sh when
# there is no build/ yet). Exits non-zero when a side fails a run.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$PWD"

. bench/web/common.sh

runs="${1:-${BENCH_RUNS:-5}}"
bench_check_runs "$runs"
detail="${BENCH_RECORDING_DETAIL:-}"
case "$detail" in
  "" | full | low | off) ;;
  *) echo "bench: BENCH_RECORDING_DETAIL must be full, low or off, not '$detail'" >&2; exit 2 ;;
esac
bench_check_chrome

# 1. The engine.
bench_build vornstead
vornstead="$repo/build/src/cli/vornstead"

# 2. playwright-core in the scratch folder.
bench_playwright

# 3. A scratch copy of the flow and the server on a free loopback port. The
# server ends by itself should this script be killed before it stops it.
bench_scratch
cp bench/web/stall.flow.yaml "$work/"
if ! bench_serve bench/web/stall_server.py $((600 + 120 * runs)); then
  echo "bench: the stall server did not start" >&2
  exit 2
fi
url="$server_url/start.html"

# The longest one run of either side may take before it counts as failed.
RUN_LIMIT_S=300

detail_args=()
[ -n "$detail" ] && detail_args=(--recording-detail "$detail")
trace="$work/stall.trace.jsonl"
record=("$vornstead" record "$work/stall.flow.yaml" --var "STALL_URL=$url" --author rules --headless
  "${detail_args[@]}" -o "$trace")
engine=("$vornstead" run "$work/stall.flow.yaml" --var "STALL_URL=$url" -t "$trace" "${detail_args[@]}")
playwright=(env STALL_URL="$url" node "$repo/bench/web/playwright/stall.js")

echo "stalled-image web benchmark: 4-step flow across a page whose image never comes, $runs runs per side, commit $(bench_commit)"
bench_machine
echo "recording detail: ${detail:-engine default}"

rec="$(timed record "${record[@]}")"
printf 'recording: %d ms\n' "$rec"
timed vornstead "${engine[@]}" >/dev/null
timed playwright "${playwright[@]}" >/dev/null
echo "warm-up: both sides passed"

bench_alternate "$runs" ""
printf 'median: vornstead %d ms   playwright %d ms   ratio %s\n' "$em" "$pm" "$(bench_ratio "$em" "$pm")"
