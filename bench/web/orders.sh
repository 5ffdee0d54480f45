#!/usr/bin/env bash
# The long-page web benchmark: `vornstead run --recording-detail off` of
# bench/web/orders.flow.yaml (type a note, press Save, wait for the saved
# text; twice) on order-list pages of several sizes, side by side with the
# same steps written with Playwright (bench/web/playwright/orders.js), on the
# same Chromium binary and the same loopback server (orders_server.py).
#
#   bench/web/orders.sh [RUNS] [ROWS...]
#
# For each page size (default 100, 2000 and 10000 rows) it records the flow
# once with the step grammar (untimed; its wall time is printed), runs each
# side once untimed, then the two alternately RUNS times (default 3, or
# BENCH_RUNS), each run a whole process with its own browser start, and
# prints a table of the medians: rows, page size, vornstead, Playwright and
# their ratio, then the engine's own growth from the smallest page to the
# largest.
#
# Settings (environment): BENCH_RUNS, CHROME (default /usr/bin/chromium),
# BENCH_WORK (scratch folder for playwright-core, default build/bench-web;
# installed there from npm on first use, never a dependency of the engine,
# and no browser is downloaded). It builds only the `vornstead` target
# (scripts/setup.sh when there is no build/ yet). Exits non-zero when a side
# fails a run.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$PWD"

. bench/web/common.sh

runs="${1:-${BENCH_RUNS:-3}}"
bench_check_runs "$runs"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -eq 0 ] && sizes=(100 2000 10000)
for n in "${sizes[@]}"; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -gt 100000 ]; then
    echo "bench: a page size must be a whole number of rows up to 100000, not '$n'" >&2
    exit 2
  fi
done
bench_check_chrome

# 1. The engine.
bench_build vornstead
vornstead="$repo/build/src/cli/vornstead"

# 2. playwright-core in the scratch folder.
bench_playwright

# 3. A scratch copy of the flow and the server on a free loopback port. The
# server ends by itself should this script be killed before it stops it.
bench_scratch
cp bench/web/orders.flow.yaml "$work/"
if ! bench_serve bench/web/orders_server.py $((900 + 300 * runs * ${#sizes[@]})); then
  echo "bench: the order server did not start" >&2
  exit 2
fi
base="$server_url"

# The longest one run of either side may take before it counts as failed.
RUN_LIMIT_S=600

seconds() { awk -v m="$1" 'BEGIN { printf "%.1f s", m / 1000 }'; }

echo "long-page web benchmark: 6-step note flow, $runs runs per side and size, commit $(bench_commit)"
bench_machine

table=()
first_engine=""
last_engine=""
for n in "${sizes[@]}"; do
  url="$base/orders.html?rows=$n"
  bytes="$(/usr/bin/python3 -c 'import sys, urllib.request; print(len(urllib.request.urlopen(sys.argv[1], timeout=30).read()))' "$url")"
  trace="$work/orders-$n.trace.jsonl"
  rec="$(timed record "$vornstead" record "$work/orders.flow.yaml" --var "ORDERS_URL=$url" --author rules \
    --recording-detail off --headless -o "$trace")"
  engine=("$vornstead" run "$work/orders.flow.yaml" --var "ORDERS_URL=$url" --recording-detail off -t "$trace")
  playwright=(env ORDERS_URL="$url" node "$repo/bench/web/playwright/orders.js")
  timed vornstead "${engine[@]}" >/dev/null
  timed playwright "${playwright[@]}" >/dev/null
  bench_alternate "$runs" "$(printf '%6d rows, ' "$n")"
  printf '%6d rows: recording %s\n' "$n" "$(seconds "$rec")"
  [ -z "$first_engine" ] && first_engine="$em"
  last_engine="$em"
  table+=("$(printf '| %s | %s KB | %s | %s | %s |' "$(printf '%d' "$n" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')" \
    "$(awk -v b="$bytes" 'BEGIN { printf "%d", (b + 512) / 1024 }')" "$(seconds "$em")" "$(seconds "$pm")" \
    "$(bench_ratio "$em" "$pm")")")
done

echo
echo "| rows | page | vornstead | Playwright | ratio |"
echo "|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo
printf 'vornstead, largest page against smallest: %s\n' \
  "$(awk -v a="$last_engine" -v b="$first_engine" 'BEGIN { printf "%.2f", a / b }')"
