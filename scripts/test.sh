#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# Warnings fail the build here, so CI keeps it free of them.
scripts/setup.sh -DVORNSTEAD_WERROR=ON
ctest --test-dir build --output-on-failure -j"$(nproc)"
