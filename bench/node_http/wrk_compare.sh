#!/usr/bin/env bash
# Measures the node's HTTP API with wrk (keep-alive connections) beside nginx
# serving a small static file on the same machine in the same run.
#   bench/node_http/wrk_compare.sh [build dir, default build/release]
# Needs wrk and nginx on the PATH (measurement only; not build or CI
# dependencies). Both servers are started here and stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
node_bin="$build/apps/corvane-node/corvane-node"
duration="${DURATION:-10s}"
threads="${THREADS:-2}"
work="$(mktemp -d /tmp/corvane-wrk.XXXXXX)"
node_pid=""
nginx_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill -INT "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
node_port="$(free_port)"
nginx_port="$(free_port)"
p2p_port="$(free_port)"

"$node_bin" --chain-id corvane-testnet --data-dir "$work/node" --rpc-bind "127.0.0.1:$node_port" \
  --p2p-listen "/ip4/127.0.0.1/tcp/$p2p_port" --log-level warn >"$work/node.log" 2>&1 &
node_pid=$!

mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"
printf '{"height":0}' >"$work/www/small.json"
chmod 644 "$work/www/small.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$node_port/v1/status" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$nginx_port/small.json" >/dev/null 2>&1 && break
  sleep 0.1
done

run() {
  local name="$1" url="$2" conns="$3"
  shift 3
  local out
  out="$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url")"
  local rps p50 p99 errors
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ' || true)"
  printf '%-26s c=%-3s %12s req/s   p50 %-8s p99 %-8s %s\n' "$name" "$conns" "$rps" "$p50" "$p99" "$errors"
}

tip_hash="$(curl -fs "http://127.0.0.1:$node_port/v1/blocks/tip" | python3 -c 'import json,sys; print(json.load(sys.stdin)["hash"])')"
for conns in 4 64; do
  run "nginx static file" "http://127.0.0.1:$nginx_port/small.json" "$conns"
  run "/v1/blocks/tip" "http://127.0.0.1:$node_port/v1/blocks/tip" "$conns"
  run "/v1/blocks/{hash}" "http://127.0.0.1:$node_port/v1/blocks/$tip_hash" "$conns"
  run "/v1/status" "http://127.0.0.1:$node_port/v1/status" "$conns"
done

# Another client's tip latency while one client sends about 100 status
# requests per second: each status waits for a pass of the main loop (up to
# 100 ms), so ten connections back to back make about that rate.
wrk -t1 -c10 -d"$duration" "http://127.0.0.1:$node_port/v1/status" >"$work/paced.out" &
paced_pid=$!
sleep 1
run "/v1/blocks/tip, status load" "http://127.0.0.1:$node_port/v1/blocks/tip" 1 -t1
wait "$paced_pid" || true
printf '%-26s c=%-3s %12s req/s\n' "  (the status load)" 10 "$(awk '/Requests\/sec/ {print $2}' "$work/paced.out")"
