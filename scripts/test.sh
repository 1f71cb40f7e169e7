#!/usr/bin/env bash
# Installs dependencies, builds the project (optimised build and the
# sanitizer build) and runs the whole test suite under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
scripts/build.sh sanitize
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)" --timeout 900
# The parsers that read peer bytes are also fuzzed for a few seconds each.
scripts/fuzz.sh
