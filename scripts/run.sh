#!/usr/bin/env bash
# The main job: installs dependencies, builds the programs it runs (only
# those), starts a node on the test network and a solo miner paying a fresh
# key against it, and shows the chain height as blocks arrive. The node's
# data lives under the directory this script is started from
# (./corvane_data/corvane-testnet), its HTTP API listens on 127.0.0.1:8080
# and it takes peers on every interface (0.0.0.0:30334); the fresh key
# (secret part included) is kept in ./corvane_data/miner-key-<time>.txt,
# readable only by you. The programs' output goes to ./corvane_data/node.log
# and ./corvane_data/miner.log; every 5 s the terminal shows the height from
# /v1/status and how much it grew. A program that ends on its own is
# reported with its exit status and the last lines of its log, the other is
# stopped with SIGINT, and the script exits with status 1. Ctrl-C reaches
# both programs at once and each stops cleanly; the script then exits with
# status 0. While it waits for them it says every 5 s which ones; one still
# running 60 s after its SIGINT is ended with SIGKILL, and a second Ctrl-C
# or a SIGTERM ends those left at once (status 1 then).
#
# Extra arguments go to the node; a --rpc-bind among them (HOST:PORT or
# [IPv6]:PORT) is also where the script reads the height and the miner gets
# its work.
# CORVANE_BUILD_DIR=<build dir>: use the programs built there, and neither
# install nor build anything. CORVANE_MINER_THREADS=<n>: the miner's threads
# (by default its own choice, all cores but one). CORVANE_STOP_LIMIT=<s>:
# the 60 s a program is given to stop.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
# use_programs, start_program, wait_up, watch_programs, get, growth, chain_height, say.
# shellcheck source=scripts/lib-programs.sh
source "$repo/scripts/lib-programs.sh"

api="127.0.0.1:8080"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --rpc-bind=*) api="${args[i]#--rpc-bind=}" ;;
    --rpc-bind) api="${args[i + 1]:-$api}" ;;
  esac
done
# A node bound to every interface is reached on loopback.
case "$api" in
  0.0.0.0:*) api="127.0.0.1:${api#0.0.0.0:}" ;;
  "[::]:"*) api="[::1]:${api#"[::]:"}" ;;
esac

[ -n "${CORVANE_BUILD_DIR:-}" ] || "$repo/scripts/install-deps.sh"
use_programs "$repo" corvane-node corvane-miner corvane-keygen
# The node's help and version are for reading whole, not as the tail of a log.
for arg in "$@"; do
  case "$arg" in
    -h | --help | --version) exec "$bin/corvane-node/corvane-node" --chain-id corvane-testnet --standalone "$@" ;;
  esac
done

mkdir -p corvane_data
key_file="corvane_data/miner-key-$(date -u +%Y%m%dT%H%M%SZ).txt"
(umask 077 && "$bin/corvane-keygen/corvane-keygen" testnet >"$key_file")
script="$(sed -n 's/^SCRIPT_PUBKEY_HEX=//p' "$key_file")"
address="$(sed -n 's/^ADDRESS_TCRV1P=//p' "$key_file")"
say "miner pays $address (key pair in ./$key_file)"

start_program corvane-node ./corvane_data/node.log \
  "$bin/corvane-node/corvane-node" --chain-id corvane-testnet --standalone "$@"
wait_up 0 "$api" /v1/status
start_program corvane-miner ./corvane_data/miner.log \
  "$bin/corvane-miner/corvane-miner" --mode solo --node "http://$api" --chain-id corvane-testnet \
  --miner-script "$script" ${CORVANE_MINER_THREADS:+--threads "$CORVANE_MINER_THREADS"}

height_line() {
  chain_height "$api"
  say "$height_text"
}
watch_programs height_line
