#!/usr/bin/env bash
# The main job: installs dependencies, builds the programs and starts a node
# on the test network. Its data lives under the directory this script is
# started from (./corvane_data/corvane-testnet); its HTTP API listens on
# 127.0.0.1:8080. Ctrl-C stops it cleanly. Extra arguments go to the node.
set -euo pipefail
workdir="$PWD"
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/install-deps.sh
scripts/build.sh release
cd "$workdir"
exec "$repo/build/release/apps/corvane-node/corvane-node" --chain-id corvane-testnet "$@"
