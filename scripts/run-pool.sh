#!/usr/bin/env bash
# A node, the pool and one pool miner on this machine, test network. Builds
# the programs (run scripts/install-deps.sh once before), then starts a
# standalone node (HTTP on 127.0.0.1:8080, data in ./corvane_data), the pool
# in ./corvane-pool-home (Stratum on 127.0.0.1:3333 in plain TCP, statistics
# on 127.0.0.1:8081) and a miner with one thread paying a fresh test-network
# key (kept, secret part included, in ./corvane_data/miner-key-<time>.txt,
# readable only by you). The programs log to ./corvane_data/node.log and
# pool.log and miner.log in ./corvane-pool-home, so that every 5 s the
# miner's figures from /v1/pool/miner/<address>/stats stand alone on the
# terminal. Ctrl-C stops the miner, the pool and the node, in that order,
# each with SIGINT.
set -euo pipefail
workdir="$PWD"
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/build.sh" release
cd "$workdir"
bin="$repo/build/release/apps"

# get PORT TARGET, stop [STATUS], and the `pids` list.
source "$repo/scripts/lib-programs.sh"

wait_for() {
  local pid="$1" port="$2" target="$3" name="$4"
  for _ in $(seq 1 900); do
    [ -n "$(get "$port" "$target" 2>/dev/null)" ] && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$name ended before it came up" >&2; exit 1; }
    sleep 0.2
  done
  echo "$name did not come up" >&2
  exit 1
}

mkdir -p corvane_data corvane-pool-home
key_file="corvane_data/miner-key-$(date -u +%Y%m%dT%H%M%SZ).txt"
(umask 077 && "$bin/corvane-keygen/corvane-keygen" testnet >"$key_file")
address="$(sed -n 's/^ADDRESS_TCRV1P=//p' "$key_file")"
echo "miner pays $address (key pair in $key_file)"

trap stop INT TERM

"$bin/corvane-node/corvane-node" --chain-id corvane-testnet --standalone >corvane_data/node.log 2>&1 &
pids+=($!)
wait_for "${pids[0]}" 8080 /v1/status corvane-node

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
"$bin/corvane-pool/corvane-pool" run --config pool.toml >pool.log 2>&1 &
pids+=($!)
cd "$workdir"
wait_for "${pids[1]}" 8081 /healthz corvane-pool

"$bin/corvane-miner/corvane-miner" --mode pool --pool 127.0.0.1:3333 --chain-id corvane-testnet \
  --wallet "$address" --worker r1 --threads 1 >corvane-pool-home/miner.log 2>&1 &
pids+=($!)

while kill -0 "${pids[2]}" 2>/dev/null && kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 5
  echo "$(get 8081 "/v1/pool/miner/$address/stats" 2>/dev/null || true)"
done
stop
