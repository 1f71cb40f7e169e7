#!/usr/bin/env bash
# The main job: installs dependencies, builds the programs and runs them.
# Until the node program exists, it runs the key tool: a fresh test-network
# key pair with its address.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
build/release/apps/corvane-keygen/corvane-keygen testnet
