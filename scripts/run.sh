#!/usr/bin/env bash
# The main job: installs dependencies, builds the programs, starts a node on
# the test network and a solo miner paying a fresh key against it, and shows
# the chain height as blocks arrive. The node's data lives under the
# directory this script is started from (./corvane_data/corvane-testnet), its
# HTTP API listens on 127.0.0.1:8080, and the fresh key (secret part
# included) is kept in ./corvane_data/miner-key-<time>.txt, readable only by
# you. Ctrl-C stops the miner, then the node, each cleanly. Extra arguments
# go to the node.
set -euo pipefail
workdir="$PWD"
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/install-deps.sh
scripts/build.sh release
cd "$workdir"
bin="$repo/build/release/apps"
api="http://127.0.0.1:8080"

height() {
  # Reads /v1/status with bash alone; prints the height or nothing.
  local body
  exec 3<>/dev/tcp/127.0.0.1/8080 || return 0
  printf 'GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  body="$(cat <&3)"
  exec 3<&-
  sed -n 's/.*"height":\([0-9]*\).*/\1/p' <<<"$body"
}

mkdir -p corvane_data
key_file="corvane_data/miner-key-$(date -u +%Y%m%dT%H%M%SZ).txt"
(umask 077 && "$bin/corvane-keygen/corvane-keygen" testnet >"$key_file")
script="$(sed -n 's/^SCRIPT_PUBKEY_HEX=//p' "$key_file")"
address="$(sed -n 's/^ADDRESS_TCRV1P=//p' "$key_file")"
echo "miner pays $address (key pair in $key_file)"

node_pid=""
miner_pid=""
stop() {
  trap '' INT TERM
  [ -n "$miner_pid" ] && kill -INT "$miner_pid" 2>/dev/null && wait "$miner_pid" || true
  [ -n "$node_pid" ] && kill -INT "$node_pid" 2>/dev/null && wait "$node_pid" || true
  exit 0
}
trap stop INT TERM

"$bin/corvane-node/corvane-node" --chain-id corvane-testnet --standalone "$@" &
node_pid=$!
for _ in $(seq 1 600); do
  [ -n "$(height 2>/dev/null)" ] && break
  kill -0 "$node_pid" 2>/dev/null || { echo "corvane-node ended before its HTTP API came up" >&2; exit 1; }
  sleep 0.2
done

"$bin/corvane-miner/corvane-miner" --mode solo --node "$api" --chain-id corvane-testnet \
  --miner-script "$script" &
miner_pid=$!

while kill -0 "$node_pid" 2>/dev/null && kill -0 "$miner_pid" 2>/dev/null; do
  sleep 5
  echo "chain height: $(height 2>/dev/null || true)"
done
stop
