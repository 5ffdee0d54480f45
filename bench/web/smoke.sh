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
# shellcheck source=bench/web/common.sh
. "$here/common.sh"
bench_scratch

cp "$here/shop.flow.yaml" "$here/shop.trace.jsonl" "$here/shop.values.yaml" "$work/"
# The server ends with this script, even a killed one (it watches its
# parent); its lifetime only bounds it should that fail, and is far longer
# than the three runs take on a loaded machine: a server that ended by its
# lifetime in the middle of the last replay failed that replay's order.
if ! bench_serve "$here/shop_server.py" 1800; then
  echo "smoke: the shop server did not start" >&2
  exit 1
fi
url="$server_url"
"$vornstead" run "$work/shop.flow.yaml" --var "SHOP_URL=$url" --recording-detail off
"$vornstead" record "$work/shop.flow.yaml" --var "SHOP_URL=$url" --author rules --recording-detail off --headless \
  -o "$work/recorded.trace.jsonl"
"$vornstead" run "$work/shop.flow.yaml" --var "SHOP_URL=$url" --recording-detail off -t "$work/recorded.trace.jsonl"
