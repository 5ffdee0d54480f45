#!/usr/bin/env bash
# Installs what is needed, builds, and replays the bundled example flow:
# starts the small order service of examples/health_service.py on a free
# loopback port, runs `vornstead run examples/health.flow.yaml` against it,
# prints the verdict and where the report is, and stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

VORNSTEAD="$PWD/build/src/cli/vornstead"
work="$(mktemp -d)"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The service prints its base address as its first line; it ends by itself
# after two minutes should this script be killed before it stops it.
/usr/bin/python3 examples/health_service.py --lifetime 120 >"$work/service.out" &
service_pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(head -n 1 "$work/service.out" 2>/dev/null || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "demo: the example service did not start" >&2
  exit 1
fi
echo "example service: $url"

# The values file beside the spec names a default address; --var wins. The
# step lines and the summary (verdict, duration, report page) go to standard
# output, the run record's path to standard error.
set +e
"$VORNSTEAD" run examples/health.flow.yaml --var "HEALTH_URL=$url"
code=$?
set -e
case "$code" in
  0) echo "demo: the flow passed" ;;
  1) echo "demo: the flow failed" ;;
  *) echo "demo: vornstead run could not judge the flow (exit $code)" >&2 ;;
esac
exit "$code"
