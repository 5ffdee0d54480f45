#!/usr/bin/env bash
# Smoke check of the web benchmark's flow (a ctest): starts the shop server on
# a free loopback port and replays bench/web/shop.flow.yaml with the given
# vornstead program in headless Chromium, then records the flow afresh with
# the step grammar and replays that recording too. Passes when every replay
# passes. The
# flow is copied to a scratch folder first, so run output stays out of the
# source tree. Nothing is timed here.
#
#   smoke.sh VORNSTEAD
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
vornstead="$1"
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

cp "$here/shop.flow.yaml" "$here/shop.trace.jsonl" "$here/shop.values.yaml" "$work/"
# The server ends by itself after two minutes should this script be killed.
/usr/bin/python3 "$here/shop_server.py" --lifetime 120 >"$work/server.out" &
server="$!"
url=""
for _ in $(seq 1 100); do
  url="$(head -n 1 "$work/server.out" 2>/dev/null || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "smoke: the shop server did not start" >&2
  exit 1
fi
"$vornstead" run "$work/shop.flow.yaml" --var "SHOP_URL=$url" --recording-detail off
"$vornstead" record "$work/shop.flow.yaml" --var "SHOP_URL=$url" --author rules --recording-detail off --headless \
  -o "$work/recorded.trace.jsonl"
"$vornstead" run "$work/shop.flow.yaml" --var "SHOP_URL=$url" --recording-detail off -t "$work/recorded.trace.jsonl"
