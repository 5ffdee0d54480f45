#!/usr/bin/env bash
# Installs the build and test dependencies (Debian packages) when any is
# missing, then configures and builds the project in ./build. Usage:
# scripts/setup.sh [--build-dir DIR] [--target TARGET]... [CMAKE_ARGUMENT...]
# --build-dir builds in DIR instead (scripts/test.sh keeps its sanitizer
# and fuzzing build in build-asan); --target builds only
# those targets; --configure-only configures and builds nothing. Only ./build
# is put on the Python path.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
targets=()
configure_only=0
while (($#)); do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --configure-only) configure_only=1; shift ;;
    --target) targets+=(--target "$2"); shift 2 ;;
    *) break ;;
  esac
done

PACKAGES=(
  g++ cmake ninja-build lld ccache pkg-config nlohmann-json3-dev libyaml-dev libre2-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libpq-dev libzip-dev libpugixml-dev libfreexl-dev
  libpoppler-cpp-dev libpng-dev libdeflate-dev libgif-dev python3-dev python3-pytest libgtest-dev libgmock-dev
  libbenchmark-dev postgresql chromium nodejs python3-django mediawiki php-cli php-sqlite3
)
# The fuzzing build needs clang and its libFuzzer and sanitizer runtimes.
for arg in "$@"; do
  case "$arg" in
    -DVORNSTEAD_FUZZ=ON | -DVORNSTEAD_FUZZ:BOOL=ON) PACKAGES+=(clang-16 libclang-rt-16-dev) ;;
  esac
done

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
# Debug info names the build folder; without this a clone in another folder
# would miss the cache on every file.
export CCACHE_NOHASHDIR=1
# The main and sanitizer builds share the cache; at ccache's default 5 GB
# they would push each other out.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Arguments go to the configuration as they are (scripts/test.sh turns
# warnings into errors with -DVORNSTEAD_WERROR=ON); CMake keeps them for
# later builds of the same folder.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
((configure_only == 0)) || exit 0
cmake --build "$build_dir" "${targets[@]}"

# The agent tests' client libraries and MCP servers (tests/npm), installed
# with `npm ci` into the build folder whenever their lock file changes. When
# another build folder of this checkout holds the same install (the main
# build beside the sanitizer build), its files are linked instead: a
# second `npm ci` would take as long as the first. The stamp is the lock
# file the install was made from.
install_npm_packages() {
  local dir="$build_dir/npm" stamp other
  stamp="$dir/.installed-lock"
  if cmp -s tests/npm/package-lock.json "$stamp" && [ -d "$dir/node_modules" ]; then return 0; fi
  mkdir -p "$dir"
  rm -f "$stamp"
  cp tests/npm/package.json tests/npm/package-lock.json "$dir/"
  for other in build*/npm; do
    [ "$other" -ef "$dir" ] && continue
    cmp -s "$dir/package-lock.json" "$other/.installed-lock" && [ -d "$other/node_modules" ] || continue
    echo "npm: linking the install of $other into $dir" >&2
    rm -rf "$dir/node_modules" && cp -al "$other/node_modules" "$dir/node_modules" &&
      cp "$dir/package-lock.json" "$stamp.tmp" && mv -f "$stamp.tmp" "$stamp" && return 0
  done
  echo "npm: installing tests/npm into $dir" >&2
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2) &&
    cp "$dir/package-lock.json" "$stamp.tmp" && mv -f "$stamp.tmp" "$stamp"
}
((${#targets[@]})) || install_npm_packages
[ "$build_dir" = build ] || exit 0


# Makes `import vornstead` load this build under the interpreters used here
# (`python3` on PATH and Debian's /usr/bin/python3): a vornstead-dev.pth in
# each one's site-packages names this checkout's build/python. It is
# rewritten whenever it names another folder, so a fresh clone elsewhere
# takes over.
link_python_package() {
  local target="$PWD/build/python"
  local -A seen=()
  local py site pth
  for py in python3 /usr/bin/python3; do
    command -v "$py" >/dev/null 2>&1 || continue
    for site in \
      "$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' 2>/dev/null)" \
      "$("$py" -c 'import site; print(site.getusersitepackages() if site.ENABLE_USER_SITE else "")' 2>/dev/null)"; do
      [ -n "$site" ] || continue
      if [ -n "${seen[$site]:-}" ]; then break; fi
      pth="$site/vornstead-dev.pth"
      if [ "$(cat "$pth" 2>/dev/null)" = "$target" ]; then
        seen[$site]=1
        break
      fi
      # Written beside the old file and renamed over it. When the system
      # folder is not writable, the user's site-packages is tried next.
      if mkdir -p "$site" 2>/dev/null && printf '%s\n' "$target" >"$pth.tmp.$$" 2>/dev/null &&
        mv -f "$pth.tmp.$$" "$pth"; then
        echo "python: $pth -> $target" >&2
        seen[$site]=1
        break
      fi
      rm -f "$pth.tmp.$$" 2>/dev/null || true
    done
  done
  if ((${#seen[@]} == 0)); then
    echo "warning: could not write vornstead-dev.pth; use PYTHONPATH=$target" >&2
  fi
}
link_python_package
