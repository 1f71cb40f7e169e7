#!/usr/bin/env bash
# Configures and builds one flavour of the project, whole or only the
# targets named after it.
#   scripts/build.sh release   -> build/release   (optimised programs and benchmarks)
#   scripts/build.sh sanitize  -> build/sanitize  (AddressSanitizer + UBSan, for the test suite)
#   scripts/build.sh release corvane-node corvane-miner   -> only these programs
# It says in one line what it builds; the compiler's output goes to
# build/<flavour>/build.log, whose last lines are shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed on paths relative to the checkout, so that
# another clone or work tree of the same sources reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
flavour="${1:-release}"
shift || true
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_BENCH=OFF) ;;
  *) echo "unknown flavour: $flavour (release|sanitize)" >&2; exit 2 ;;
esac
dir="build/$flavour"
log="$dir/build.log"
what="everything"
targets=()
if (($#)); then
  what="$*"
  targets=(--target "$@")
fi
mkdir -p "$dir"
echo "building $what ($flavour, in $dir; the first build takes a while, output in $log)"
if ! { cmake -S . -B "$dir" -G Ninja "${args[@]}" && cmake --build "$dir" -j "$(nproc)" "${targets[@]}"; } >"$log" 2>&1; then
  echo "build failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
