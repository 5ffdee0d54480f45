#!/usr/bin/env bash
# Installs what is needed, builds, and shows the engine on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
./build/tests/trace/test_trace --gtest_brief=1
