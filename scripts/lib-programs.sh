# Shared by the run-*.sh scripts (sourced, not run): one HTTP GET with bash
# alone, and the stop of every program started, newest first, each with
# SIGINT. The sourcing script keeps its programs' process ids in `pids`.

get() {
  # The body, or nothing.
  local port="$1" target="$2" body
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 0
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$target" >&3
  body="$(cat <&3)"
  exec 3<&-
  sed -n '/^\r$/,$p' <<<"$body" | tail -n +2
}

pids=()
stop() {
  # Exits with the status given (0 by default) once all have ended.
  trap '' INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -INT "${pids[i]}" 2>/dev/null && wait "${pids[i]}" || true
  done
  exit "${1:-0}"
}
