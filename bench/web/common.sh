# shellcheck shell=bash
# What the web benchmark scripts share (sourced, not run): argument checks,
# the build, playwright-core, the scratch folder with its loopback server,
# timed runs and medians. The scripts run under `set -euo pipefail`; the
# functions that take no repo path expect the repository as the working
# folder and $repo set to it.

PLAYWRIGHT_VERSION=1.65.1

# Ends the benchmark when RUNS is not a whole number of at least 1.
bench_check_runs() {
  if ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: the number of runs must be a whole number of at least 1, not '$1'" >&2
    exit 2
  fi
}

# Exports CHROME (default /usr/bin/chromium); ends the benchmark when there
# is no browser there.
bench_check_chrome() {
  export CHROME="${CHROME:-/usr/bin/chromium}"
  if [ ! -x "$CHROME" ]; then
    echo "bench: no browser at $CHROME (set CHROME)" >&2
    exit 2
  fi
}

# Builds the given targets (scripts/setup.sh first when there is no build/
# yet); a failed build shows the end of its output and ends the benchmark.
bench_build() {
  if [ ! -d build ]; then
    scripts/setup.sh
  fi
  local log="${TMPDIR:-/tmp}/bench-web-build.$$.log"
  if ! cmake --build build --target "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    echo "bench: the build failed" >&2
    exit 2
  fi
  rm -f "$log"
}

# Installs playwright-core into the scratch folder (BENCH_WORK, default
# build/bench-web) on first use, no browser with it, and puts it on
# NODE_PATH.
bench_playwright() {
  local pw="${BENCH_WORK:-$repo/build/bench-web}/playwright-$PLAYWRIGHT_VERSION"
  if [ ! -f "$pw/node_modules/playwright-core/package.json" ]; then
    mkdir -p "$pw"
    echo "bench: installing playwright-core@$PLAYWRIGHT_VERSION into $pw" >&2
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 600 npm install --prefix "$pw" --no-save --no-audit --no-fund \
      --loglevel=error "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null
  fi
  export NODE_PATH="$pw/node_modules"
}

# Makes the scratch folder $work; it goes when the script exits, and with it
# the server bench_serve started.
bench_scratch() {
  work="$(mktemp -d)"
  server=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Starts the loopback server SCRIPT, which ends when this script does (even
# a killed one) or by itself after LIFETIME seconds, and waits up to
# ten seconds for the base address it prints first; sets $server and
# $server_url, and returns 1 when the server printed none.
bench_serve() {
  /usr/bin/python3 "$1" --lifetime "$2" >"$work/server.out" &
  server="$!"
  server_url=""
  for _ in $(seq 1 100); do
    server_url="$(head -n 1 "$work/server.out" 2>/dev/null || true)"
    [ -n "$server_url" ] && return 0
    sleep 0.1
  done
  return 1
}

# Runs one side once, for at most RUN_LIMIT_S seconds, and prints its wall
# time in whole milliseconds; a failed run shows the end of its output and
# ends the benchmark.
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

# Runs the two sides, the commands in the arrays $engine and $playwright
# (set by the script), alternately RUNS times, each a whole process, and
# prints each pair of wall times after LABEL; sets $em and $pm to each
# side's median.
bench_alternate() {
  local runs="$1" label="$2" i e p
  : >"$work/engine.ms"
  : >"$work/playwright.ms"
  for i in $(seq 1 "$runs"); do
    e="$(timed vornstead "${engine[@]}")"
    p="$(timed playwright "${playwright[@]}")"
    echo "$e" >>"$work/engine.ms"
    echo "$p" >>"$work/playwright.ms"
    printf '%srun %d: vornstead %7d ms   playwright %7d ms\n' "$label" "$i" "$e" "$p"
  done
  em="$(median <"$work/engine.ms")"
  pm="$(median <"$work/playwright.ms")"
}

# The first number over the second, to two decimals.
bench_ratio() {
  awk -v e="$1" -v p="$2" 'BEGIN { printf "%.2f", e / p }'
}

# The commit measured, with "+changes" when the tracked files differ from it.
bench_commit() {
  local commit
  commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then commit="$commit+changes"; fi
  echo "$commit"
}

# The lines that say what the numbers were measured with.
bench_machine() {
  echo "browser: $("$CHROME" --version 2>/dev/null || echo "$CHROME"); playwright-core $PLAYWRIGHT_VERSION; node $(node --version)"
  echo "machine: $(nproc) cores, load average$(uptime | sed 's/.*load average//')"
}
