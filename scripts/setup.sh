#!/usr/bin/env bash
# Installs the build and test dependencies (Debian packages) when any is
# missing, then configures and builds the project in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config nlohmann-json3-dev libyaml-dev libre2-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libpq-dev libzip-dev libpugixml-dev libfreexl-dev
  libpoppler-cpp-dev libpng-dev libgif-dev python3-dev python3-pytest libgtest-dev libgmock-dev
  libbenchmark-dev postgresql chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build
