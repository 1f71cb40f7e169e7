#!/usr/bin/env bash
# A small test network on this machine: three nodes and a solo miner. Builds
# the programs (run scripts/install-deps.sh once before), then starts node A,
# node B bootstrapping to A, and node C bootstrapping to A and B, each with
# its data directory under ./corvane-network/ (a, b, c; each node's output in
# ./corvane-network/<name>.log), P2P on 127.0.0.1:30511..30513 and HTTP on
# 127.0.0.1:8091..8093. A solo miner with one thread works on A, paying a
# fresh test-network key (kept, secret part included, in
# ./corvane-network/miner-key-<time>.txt, readable only by you). Every 5 s it
# prints each node's height and tip hash from /v1/blocks/tip: B and C follow
# A. Ctrl-C stops the miner, then C, B and A, each with SIGINT; a later start
# finds the nodes' chains, bootstrap files and peers.dat again.
set -euo pipefail
workdir="$PWD"
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/build.sh" release
cd "$workdir"
bin="$repo/build/release/apps"
net="corvane-network"
names=(a b c)
p2p=(30511 30512 30513)
http=(8091 8092 8093)

# get PORT TARGET, stop [STATUS], and the `pids` list.
source "$repo/scripts/lib-programs.sh"
trap stop INT TERM

# Starts node $1 (index into the tables above) with the extra arguments
# given, waits for its main loop and prints the address other nodes dial.
start_node() {
  local i="$1" log pid addr=""
  shift
  log="$net/${names[i]}.log"
  "$bin/corvane-node/corvane-node" --chain-id corvane-testnet --data-dir "$net/${names[i]}" \
    --p2p-listen "/ip4/127.0.0.1/tcp/${p2p[i]}" --rpc-bind "127.0.0.1:${http[i]}" "$@" >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 600); do
    addr="$(sed -n 's/.*p2p identity peer id for bootstrap_nodes.toml local_peer_id=\([^ ]*\).*/\1/p' "$log")"
    [ -n "$addr" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "node ${names[i]} ended before it came up (see $log)" >&2; stop 1; }
    sleep 0.2
  done
  [ -n "$addr" ] || { echo "node ${names[i]} did not come up (see $log)" >&2; stop 1; }
  full_addr="/ip4/127.0.0.1/tcp/${p2p[i]}/p2p/$addr"
  echo "node ${names[i]}: $full_addr, HTTP 127.0.0.1:${http[i]}"
}

mkdir -p "$net"
start_node 0
a_addr="$full_addr"
start_node 1 --bootstrap "$a_addr"
b_addr="$full_addr"
start_node 2 --bootstrap "$a_addr" --bootstrap "$b_addr"

key_file="$net/miner-key-$(date -u +%Y%m%dT%H%M%SZ).txt"
(umask 077 && "$bin/corvane-keygen/corvane-keygen" testnet >"$key_file")
script="$(sed -n 's/^SCRIPT_PUBKEY_HEX=//p' "$key_file")"
echo "miner on node a pays $(sed -n 's/^ADDRESS_TCRV1P=//p' "$key_file") (key pair in $key_file)"
"$bin/corvane-miner/corvane-miner" --mode solo --node "http://127.0.0.1:${http[0]}" --chain-id corvane-testnet \
  --miner-script "$script" --threads 1 --pending-dir "$net/miner-pending" >"$net/miner.log" 2>&1 &
pids+=($!)

while kill -0 "${pids[3]}" 2>/dev/null; do
  sleep 5
  for i in 0 1 2; do
    tip="$(get "${http[i]}" /v1/blocks/tip 2>/dev/null || true)"
    echo "${names[i]}: height $(sed -n 's/.*"height":\([0-9]*\).*/\1/p' <<<"$tip") tip $(sed -n 's/.*"hash":"\([0-9a-f]*\)".*/\1/p' <<<"$tip")"
  done
done
stop
