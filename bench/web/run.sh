#!/usr/bin/env bash
# The web replay benchmark: `vornstead run` of bench/web/shop.flow.yaml (its
# trace, shop.trace.jsonl, replayed in headless Chromium) side by side with
# the same steps written with Playwright (bench/web/playwright/shop.js), on
# the same Chromium binary and the same loopback shop server.
#
#   bench/web/run.sh [RUNS]
#
# After one untimed warm-up of each side it runs the two alternately RUNS
# times (default 7, or BENCH_RUNS), each run a whole process (the engine's
# run includes its browser start, its recording and its report files;
# Playwright's its browser start), and prints every wall time, each side's
# median and their ratio. Then it replays the trace once more through
# bench_web_commands and prints the engine's DevTools protocol commands per
# step and per step kind.
#
# Settings (environment):
#   BENCH_RUNS              timed runs per side when RUNS is not given
#   CHROME                  the browser of both sides (default /usr/bin/chromium)
#   BENCH_RECORDING_DETAIL  full, low or off: `vornstead run --recording-detail`
#                           (default: the engine's own default, full)
#   BENCH_WORK              scratch folder for playwright-core (default
#                           build/bench-web); installed there from npm on
#                           first use, never a dependency of the engine, and
#                           no browser is downloaded
#
# It builds only what it runs: scripts/setup.sh when there is no build/ yet,
# else the two targets it needs. The flow is replayed from a scratch copy,
# so run output stays out of the source tree. Exits non-zero when a side
# fails a run.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$PWD"

. bench/web/common.sh

runs="${1:-${BENCH_RUNS:-7}}"
bench_check_runs "$runs"
detail="${BENCH_RECORDING_DETAIL:-}"
case "$detail" in
  "" | full | low | off) ;;
  *) echo "bench: BENCH_RECORDING_DETAIL must be full, low or off, not '$detail'" >&2; exit 2 ;;
esac
bench_check_chrome

# 1. The engine and the counts program.
bench_build vornstead bench_web_commands
vornstead="$repo/build/src/cli/vornstead"
counter="$repo/build/bench/web/bench_web_commands"

# 2. playwright-core in the scratch folder.
bench_playwright

# 3. A scratch copy of the flow and the shop server on a free loopback port.
# The server ends by itself should this script be killed before it stops it.
bench_scratch
cp bench/web/shop.flow.yaml bench/web/shop.trace.jsonl bench/web/shop.values.yaml "$work/"
if ! bench_serve bench/web/shop_server.py $((600 + 120 * runs)); then
  echo "bench: the shop server did not start" >&2
  exit 2
fi
url="$server_url"
export SHOP_URL="$url"

engine=("$vornstead" run "$work/shop.flow.yaml" --var "SHOP_URL=$url")
counts=("$counter" --trace "$work/shop.trace.jsonl")
if [ -n "$detail" ]; then
  engine+=(--recording-detail "$detail")
  counts+=(--recording-detail "$detail")
fi
playwright=(node "$repo/bench/web/playwright/shop.js")

# The longest one run of either side may take before it counts as failed.
RUN_LIMIT_S=300

steps="$(($(grep -c . bench/web/shop.trace.jsonl) - 1))"
echo "web replay benchmark: $steps-step shop flow, $runs runs per side, commit $(bench_commit)"
bench_machine
echo "recording detail: ${detail:-engine default}"

timed vornstead "${engine[@]}" >/dev/null
timed playwright "${playwright[@]}" >/dev/null
echo "warm-up: both sides passed"

bench_alternate "$runs" ""
printf 'median: vornstead %d ms   playwright %d ms   ratio %s\n' "$em" "$pm" "$(bench_ratio "$em" "$pm")"

echo
"${counts[@]}"
