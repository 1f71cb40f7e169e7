#!/usr/bin/env bash
# The main job: installs dependencies, builds the programs and runs them.
# Until the node program exists this builds everything and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$(nproc)"
