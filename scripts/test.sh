#!/usr/bin/env bash
# Installs dependencies, builds the project (optimised build and the
# sanitizer build) and runs the whole test suite under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The interop tests talk to a JavaScript libp2p peer (test-only packages,
# pinned by tests/interop/package-lock.json); without Node.js they skip.
if ! command -v node >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm || true
fi
if command -v npm >/dev/null; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error) || echo "interop: npm ci failed, interop tests will skip"
fi
scripts/build.sh release
scripts/build.sh sanitize
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)" --timeout 900
# The parsers that read peer bytes are also fuzzed for a few seconds each.
scripts/fuzz.sh
