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

PLAYWRIGHT_VERSION=1.65.1

runs="${1:-${BENCH_RUNS:-7}}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "bench: the number of runs must be a whole number of at least 1, not '$runs'" >&2
  exit 2
fi
detail="${BENCH_RECORDING_DETAIL:-}"
case "$detail" in
  "" | full | low | off) ;;
  *) echo "bench: BENCH_RECORDING_DETAIL must be full, low or off, not '$detail'" >&2; exit 2 ;;
esac
export CHROME="${CHROME:-/usr/bin/chromium}"
if [ ! -x "$CHROME" ]; then
  echo "bench: no browser at $CHROME (set CHROME)" >&2
  exit 2
fi

# 1. The engine and the counts program.
if [ ! -d build ]; then
  scripts/setup.sh
fi
if ! cmake --build build --target vornstead bench_web_commands >"${TMPDIR:-/tmp}/bench-web-build.$$.log" 2>&1; then
  tail -n 40 "${TMPDIR:-/tmp}/bench-web-build.$$.log" >&2
  rm -f "${TMPDIR:-/tmp}/bench-web-build.$$.log"
  echo "bench: the build failed" >&2
  exit 2
fi
rm -f "${TMPDIR:-/tmp}/bench-web-build.$$.log"
vornstead="$repo/build/src/cli/vornstead"
counter="$repo/build/bench/web/bench_web_commands"

# 2. playwright-core in the scratch folder.
pw="${BENCH_WORK:-$repo/build/bench-web}/playwright-$PLAYWRIGHT_VERSION"
if [ ! -f "$pw/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$pw"
  echo "bench: installing playwright-core@$PLAYWRIGHT_VERSION into $pw" >&2
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 600 npm install --prefix "$pw" --no-save --no-audit --no-fund \
    --loglevel=error "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null
fi
export NODE_PATH="$pw/node_modules"

# 3. A scratch copy of the flow and the shop server on a free loopback port.
# The server ends by itself should this script be killed before it stops it.
work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp bench/web/shop.flow.yaml bench/web/shop.trace.jsonl bench/web/shop.values.yaml "$work/"
/usr/bin/python3 bench/web/shop_server.py --lifetime $((600 + 120 * runs)) >"$work/server.out" &
server="$!"
url=""
for _ in $(seq 1 100); do
  url="$(head -n 1 "$work/server.out" 2>/dev/null || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "bench: the shop server did not start" >&2
  exit 2
fi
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

# Runs one side once and prints its wall time in whole milliseconds; a
# failed run shows the end of its output and ends the benchmark.
timed() {
  local name="$1" start end
  shift
  start="$(date +%s%N)"
  if ! timeout "$RUN_LIMIT_S" "$@" >"$work/$name.log" 2>&1; then
    echo "bench: the $name run failed:" >&2
    tail -n 30 "$work/$name.log" >&2
    return 1
  fi
  end="$(date +%s%N)"
  echo $(((end - start) / 1000000))
}

# The median of the numbers on standard input, to the millisecond.
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%d\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then commit="$commit+changes"; fi
steps="$(($(grep -c . bench/web/shop.trace.jsonl) - 1))"
echo "web replay benchmark: $steps-step shop flow, $runs runs per side, commit $commit"
echo "browser: $("$CHROME" --version 2>/dev/null || echo "$CHROME"); playwright-core $PLAYWRIGHT_VERSION; node $(node --version)"
echo "machine: $(nproc) cores, load average$(uptime | sed 's/.*load average//')"
echo "recording detail: ${detail:-engine default}"

timed vornstead "${engine[@]}" >/dev/null
timed playwright "${playwright[@]}" >/dev/null
echo "warm-up: both sides passed"

: >"$work/engine.ms"
: >"$work/playwright.ms"
for i in $(seq 1 "$runs"); do
  e="$(timed vornstead "${engine[@]}")"
  p="$(timed playwright "${playwright[@]}")"
  echo "$e" >>"$work/engine.ms"
  echo "$p" >>"$work/playwright.ms"
  printf 'run %d: vornstead %6d ms   playwright %6d ms\n' "$i" "$e" "$p"
done
em="$(median <"$work/engine.ms")"
pm="$(median <"$work/playwright.ms")"
printf 'median: vornstead %d ms   playwright %d ms   ratio %s\n' "$em" "$pm" \
  "$(awk -v e="$em" -v p="$pm" 'BEGIN { printf "%.2f", e / p }')"

echo
"${counts[@]}"
