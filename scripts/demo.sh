#!/usr/bin/env bash
# Installs what is needed, builds the program and the Python module, and
# replays the bundled example flows: an api flow against the small order
# service of examples/health_service.py and a web flow in headless
# Chromium against the page served by examples/login_service.py, which is
# first recorded afresh (into a scratch folder, the bundled trace stays as
# it is) and then replayed from that recording. Then an agent flow: the
# small agent of examples/hello_agent.py is recorded against the stand-in
# model of examples/model_service.py, the model is stopped, and the agent
# is replayed from its recording with no model calls. Each service starts
# on a free loopback port and is stopped at the end; the verdicts and
# report paths are printed.
#
# Usage: scripts/demo.sh [--build-dir DIR] [CMAKE_ARGUMENT...]
# Builds in ./build unless --build-dir names another folder; CMake arguments
# go to its configuration (scripts/test.sh runs the demo in a folder of its
# own, configured afresh with warnings as errors, as its main build is).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
if [ "${1:-}" = --build-dir ]; then
  build_dir="${2:?usage: scripts/demo.sh [--build-dir DIR] [CMAKE_ARGUMENT...]}"
  shift 2
fi
# Only the program and the Python module are built: the test programs and
# fuzz targets take most of a cold build and the demo runs none of them.
scripts/setup.sh --build-dir "$build_dir" --target vornstead --target vs_python_native "$@"

VORNSTEAD="$(cd "$build_dir" && pwd)/src/cli/vornstead"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through its exit, so the clean-up runs then too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts an example service in the background, keeps its pid for the
# clean-up (and in `service_pid`), and sets the variable named by the second
# argument to the service's base address (its first output line). It runs
# in this shell, not in a command substitution, so the pid reaches the
# clean-up. The service ends by itself after two minutes should this script
# be killed before it stops it.
start_service() {
  local script="$1" out="$work/$(basename "$1").out" url=""
  /usr/bin/python3 "$script" --lifetime 120 >"$out" &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 1 100); do
    url="$(head -n 1 "$out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    echo "demo: $script did not start" >&2
    return 1
  fi
  printf -v "$2" '%s' "$url"
}

# Records one flow headless with the step grammar into the trace file given.
record() {
  local spec="$1" var="$2" trace="$3"
  echo "== vornstead record $spec"
  "$VORNSTEAD" record "$spec" --var "$var" --author rules --headless -o "$trace"
}

# Replays one flow (from the trace given, else the one beside the spec); the
# values file beside the spec names a default address and --var wins. Step
# lines and the summary go to standard output.
replay() {
  local spec="$1" var="$2" code=0
  shift 2
  echo "== vornstead run $spec $*"
  "$VORNSTEAD" run "$spec" --var "$var" "$@" || code=$?
  case "$code" in
    0) echo "demo: $spec passed" ;;
    1) echo "demo: $spec failed" ;;
    *) echo "demo: vornstead run could not judge $spec (exit $code)" >&2 ;;
  esac
  return "$code"
}

start_service examples/health_service.py health_url
start_service examples/login_service.py login_url
status=0
replay examples/health.flow.yaml "HEALTH_URL=$health_url" || status=$?
if record examples/login.flow.yaml "LOGIN_URL=$login_url" "$work/login.trace.jsonl"; then
  replay examples/login.flow.yaml "LOGIN_URL=$login_url" -t "$work/login.trace.jsonl" || status=$?
else
  status=2
fi

# The agent flow: record against the stand-in model, stop the model, replay.
start_service examples/model_service.py model_url
model_pid=$service_pid
echo "== vornstead record examples/hello.flow.yaml (model at $model_url)"
if VORNSTEAD_AGENT_UPSTREAM="$model_url" "$VORNSTEAD" record examples/hello.flow.yaml -o "$work/hello.trace.jsonl"; then
  kill "$model_pid" 2>/dev/null || true
  wait "$model_pid" 2>/dev/null || true
  echo "== vornstead run examples/hello.flow.yaml -t $work/hello.trace.jsonl (the model is stopped)"
  code=0
  "$VORNSTEAD" run examples/hello.flow.yaml -t "$work/hello.trace.jsonl" || code=$?
  case "$code" in
    0) echo "demo: examples/hello.flow.yaml passed" ;;
    1) echo "demo: examples/hello.flow.yaml failed"; status=1 ;;
    *) echo "demo: vornstead run could not judge examples/hello.flow.yaml (exit $code)" >&2; status=$code ;;
  esac
else
  status=2
fi
exit "$status"
