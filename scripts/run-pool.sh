#!/usr/bin/env bash
# A node, the pool and one pool miner on this machine, test network. Builds
# the programs it runs (run scripts/install-deps.sh once before), then
# starts a standalone node (HTTP on 127.0.0.1:8080, data in ./corvane_data),
# the pool in ./corvane-pool-home (Stratum on 127.0.0.1:3333 in plain TCP,
# statistics on 127.0.0.1:8081) and a miner with one thread paying a fresh
# test-network key (kept, secret part included, in
# ./corvane_data/miner-key-<time>.txt, readable only by you). The programs
# log to ./corvane_data/node.log and to pool.log and miner.log in
# ./corvane-pool-home; every 5 s the terminal shows the chain height and the
# miner's accepted and rejected shares from
# /v1/pool/miner/<address>/stats, with how much each grew. A program that
# ends on its own is reported with its exit status and the last lines of its
# log, the others are stopped with SIGINT (newest first), and the script
# exits with status 1. Ctrl-C reaches the three programs at once and each
# stops cleanly; the script then exits with status 0. While it waits for
# them it says every 5 s which ones; one still running 60 s after its
# SIGINT is ended with SIGKILL, and a second Ctrl-C or a SIGTERM ends those
# left at once (status 1 then).
# CORVANE_BUILD_DIR=<build dir>: use the programs built there, build nothing.
set -euo pipefail
workdir="$PWD"
repo="$(cd "$(dirname "$0")/.." && pwd)"
# use_programs, start_program, wait_up, watch_programs, get, growth, chain_height, say.
# shellcheck source=scripts/lib-programs.sh
source "$repo/scripts/lib-programs.sh"
use_programs "$repo" corvane-node corvane-pool corvane-miner corvane-keygen

mkdir -p corvane_data corvane-pool-home
key_file="corvane_data/miner-key-$(date -u +%Y%m%dT%H%M%SZ).txt"
(umask 077 && "$bin/corvane-keygen/corvane-keygen" testnet >"$key_file")
address="$(sed -n 's/^ADDRESS_TCRV1P=//p' "$key_file")"
say "miner pays $address (key pair in ./$key_file)"

start_program corvane-node ./corvane_data/node.log \
  "$bin/corvane-node/corvane-node" --chain-id corvane-testnet --standalone
wait_up 0 127.0.0.1:8080 /v1/status

cd corvane-pool-home
keypath="corvane_data/corvane-testnet/pool/pool_key.bin"
config() {
  cat >pool.toml <<TOML
stratum_bind = "127.0.0.1:3333"
node_url = "http://127.0.0.1:8080"
payout_script_pubkey = "$1"
pool_name = "local pool"
chain_id = "corvane-testnet"
http_port = 8081
pplns_snapshot_path = "corvane_data/corvane-testnet/pool/pplns.json"
TOML
}
if [ ! -f "$keypath" ]; then
  # The first start lays out the storage and stops at the missing key.
  config 0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798
  "$bin/corvane-pool/corvane-pool" run --config pool.toml >/dev/null 2>&1 || true
  "$bin/corvane-pool/corvane-pool" keygen --output "$keypath" >pool-key.txt
fi
pubkey="$(grep -A1 'payout_script_pubkey' pool-key.txt | tail -1)"
config "$pubkey"
cd "$workdir"
# The pool reads its relative paths from its own directory.
start_program corvane-pool ./corvane-pool-home/pool.log \
  env -C corvane-pool-home "$bin/corvane-pool/corvane-pool" run --config pool.toml
wait_up 1 127.0.0.1:8081 /healthz

start_program corvane-miner ./corvane-pool-home/miner.log \
  "$bin/corvane-miner/corvane-miner" --mode pool --pool 127.0.0.1:3333 --chain-id corvane-testnet \
  --wallet "$address" --worker r1 --threads 1

status_line() {
  local stats totals accepted rejected line
  chain_height 127.0.0.1:8080
  line="$height_text"
  stats="$(get 127.0.0.1:8081 "/v1/pool/miner/$address/stats" 2>/dev/null || true)"
  totals="$(sed -n 's/.*"totals":{\([^}]*\)}.*/\1/p' <<<"$stats")"
  accepted="$(sed -n 's/.*"shares_accepted":\([0-9]*\).*/\1/p' <<<"$totals")"
  rejected="$(sed -n 's/.*"shares_rejected":\([0-9]*\).*/\1/p' <<<"$totals")"
  if [ -n "$accepted" ] && [ -n "$rejected" ]; then
    growth accepted "$accepted"
    line+=", shares accepted: $accepted$grew"
    growth rejected "$rejected"
    line+=", rejected: $rejected$grew"
  else
    line+=", shares: unreachable (no answer from 127.0.0.1:8081)"
  fi
  say "$line"
}
watch_programs status_line
