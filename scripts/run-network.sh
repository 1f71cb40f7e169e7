#!/usr/bin/env bash
# A small test network on this machine: three nodes and a solo miner. Builds
# the programs it runs (run scripts/install-deps.sh once before), then
# starts node A, node B bootstrapping to A, and node C bootstrapping to A and
# B, each with its data directory under ./corvane-network/ (a, b, c; each
# node's output in ./corvane-network/<name>.log), P2P on
# 127.0.0.1:30511..30513 and HTTP on 127.0.0.1:8091..8093. A solo miner with
# one thread works on A (output in ./corvane-network/miner.log), paying a
# fresh test-network key (kept, secret part included, in
# ./corvane-network/miner-key-<time>.txt, readable only by you). Every 5 s
# it prints each node's height, how much it grew, and its tip hash from
# /v1/blocks/tip: B and C follow A. A program that ends on its own is
# reported with its exit status and the last lines of its log, the others
# are stopped with SIGINT (newest first), and the script exits with status
# 1. Ctrl-C reaches every program at once and each stops cleanly; the script
# then exits with status 0. While it waits for them it says every 5 s which
# ones; one still running 60 s after its SIGINT is ended with SIGKILL, and
# a second Ctrl-C or a SIGTERM ends those left at once (status 1 then). A
# later start finds the nodes' chains, bootstrap files and peers.dat again.
# CORVANE_BUILD_DIR=<build dir>: use the programs built there, build nothing.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
# use_programs, start_program, check_programs, watch_programs, get, growth, say, tell.
# shellcheck source=scripts/lib-programs.sh
source "$repo/scripts/lib-programs.sh"
use_programs "$repo" corvane-node corvane-miner corvane-keygen
net="corvane-network"
names_short=(a b c)
p2p=(30511 30512 30513)
http=(8091 8092 8093)

# Starts node $1 (index into the tables above) with the extra arguments
# given, waits for its main loop and sets `full_addr`, the address other
# nodes dial.
start_node() {
  local i="$1" log addr="" _
  shift
  log="./$net/${names_short[i]}.log"
  start_program "node ${names_short[i]}" "$log" \
    "$bin/corvane-node/corvane-node" --chain-id corvane-testnet --data-dir "$net/${names_short[i]}" \
    --p2p-listen "/ip4/127.0.0.1/tcp/${p2p[i]}" --rpc-bind "127.0.0.1:${http[i]}" "$@"
  for _ in $(seq 1 600); do
    # A log gone or unreadable since its start reads as no peer id yet: the
    # node's own end or the 2 minutes end the wait, never the read.
    addr="$(sed -n 's/.*p2p identity peer id for bootstrap_nodes.toml local_peer_id=\([^ ]*\).*/\1/p' "$log" 2>/dev/null || true)"
    [ -n "$addr" ] && break
    check_programs
    nap 0.2
  done
  if [ -z "$addr" ]; then
    tell "node ${names_short[i]} did not come up within 2 minutes (see $log)"
    stop_programs 0
    exit 1
  fi
  full_addr="/ip4/127.0.0.1/tcp/${p2p[i]}/p2p/$addr"
  say "node ${names_short[i]}: $full_addr, HTTP 127.0.0.1:${http[i]}"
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
say "miner on node a pays $(sed -n 's/^ADDRESS_TCRV1P=//p' "$key_file") (key pair in ./$key_file)"
start_program corvane-miner "./$net/miner.log" \
  "$bin/corvane-miner/corvane-miner" --mode solo --node "http://127.0.0.1:${http[0]}" --chain-id corvane-testnet \
  --miner-script "$script" --threads 1 --pending-dir "$net/miner-pending"

tip_lines() {
  local i tip height
  for i in 0 1 2; do
    tip="$(get "127.0.0.1:${http[i]}" /v1/blocks/tip 2>/dev/null || true)"
    height="$(sed -n 's/.*"height":\([0-9]*\).*/\1/p' <<<"$tip")"
    if [ -z "$height" ]; then
      say "${names_short[i]}: unreachable (no answer from 127.0.0.1:${http[i]})"
      continue
    fi
    growth "$i" "$height"
    say "${names_short[i]}: height $height$grew tip $(sed -n 's/.*"hash":"\([0-9a-f]*\)".*/\1/p' <<<"$tip")"
  done
}
watch_programs tip_lines
