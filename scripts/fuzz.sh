#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (a separate build,
# build/fuzz) and runs each for a few seconds through CTest.
#   scripts/fuzz.sh            -> 5 s per target
#   FUZZ_SECONDS=300 scripts/fuzz.sh   -> a longer run by hand
# Without clang it says so and exits 0: the fuzz run is an extra, not a
# replacement for the sanitizer test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed on paths relative to the checkout, so that
# another clone or work tree of the same sources reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, fuzz targets skipped"
  exit 0
fi
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVANE_FUZZ_SECONDS="${FUZZ_SECONDS:-5}" >/dev/null
cmake --build build/fuzz -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/fuzz --output-on-failure -j 4
