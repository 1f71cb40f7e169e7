# shellcheck shell=bash
# Shared by the run-*.sh scripts (sourced, not run): where the programs come
# from, one HTTP GET with bash alone, and the life of the programs a script
# starts (each with its output in a log file of its own).
#
#   use_programs REPO TARGET...   sets `bin`: builds the release targets
#                                 named, or takes $CORVANE_BUILD_DIR's
#   start_program NAME LOG CMD... starts CMD in the background, output in LOG
#   wait_up INDEX ADDRESS TARGET  waits until the program answers GET TARGET
#   check_programs                reports a program that has ended (below)
#   stop_programs GRACE           stops those still running, newest first
#   watch_programs FUNCTION       calls FUNCTION every 5 s, for ever
#   get HOST:PORT TARGET          the body of an HTTP GET, or nothing; HOST
#                                 may be an [IPv6] literal
#   growth KEY VALUE              sets `grew`: " (+N in 5 s)" since KEY's last
#   chain_height HOST:PORT        sets `height_text`: "chain height: N (+d in 5 s)"
#   nap SECONDS                   sleeps
#
# A program that ends on its own is reported (its name, exit status and the
# last lines of its log); the others are then stopped, newest first, each
# with SIGINT, and the script exits with status 1.
#
# Ctrl-C: the terminal sends SIGINT to every program of the script at once,
# as they share its process group, so each stops cleanly by itself; the
# script waits for all and exits with status 0. A program still running a
# few seconds later (the signal was sent to the script alone, or the program
# had not yet installed its handler) gets a SIGINT of its own. SIGTERM to
# the script stops the programs with SIGINT at once.

# Where the programs are: the release build, building only the targets
# named (the first build takes a while). CORVANE_BUILD_DIR=<build dir> uses
# the programs already built there (<dir>/apps/<name>/<name>) and builds
# nothing.
use_programs() {
  local repo="$1" name
  shift
  if [ -n "${CORVANE_BUILD_DIR:-}" ]; then
    bin="$(cd "$CORVANE_BUILD_DIR" && pwd)/apps" || exit 1
    for name in "$@"; do
      [ -x "$bin/$name/$name" ] || { echo "$name not found in $bin (CORVANE_BUILD_DIR)" >&2; exit 1; }
    done
  else
    "$repo/scripts/build.sh" release "$@"
    bin="$repo/build/release/apps"
  fi
}

# get HOST:PORT TARGET: the body of the answer, or nothing. Every read is
# bounded, so a program that accepts and never answers cannot hold the
# script. Bash's /dev/tcp takes an IPv6 host without its brackets.
get() {
  local address="$1" target="$2" host line body="" in_body=""
  host="${address%:*}"
  host="${host#\[}"
  host="${host%\]}"
  exec 3<>"/dev/tcp/$host/${address##*:}" || return 0
  printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$target" "$address" >&3
  while IFS= read -r -t 3 line <&3 || [ -n "$line" ]; do
    line="${line%$'\r'}"
    if [ -n "$in_body" ]; then
      body+="$line"$'\n'
    elif [ -z "$line" ]; then
      in_body=1
    fi
    line=""
  done
  exec 3<&-
  printf '%s' "$body"
}

# growth KEY VALUE sets `grew` to " (+N in 5 s)", N being VALUE less the
# value given for KEY the time before; to nothing the first time. (Called
# directly, not in $(...), so that the value is kept.)
declare -A last_value=()
grew=""
# shellcheck disable=SC2034  # `grew` is read by the sourcing script
growth() {
  local key="$1" value="$2" before
  before="${last_value[$key]:-}"
  last_value[$key]="$value"
  grew=""
  [ -n "$before" ] || return 0
  if ((value >= before)); then
    grew=" (+$((value - before)) in 5 s)"
  else
    grew=" ($((value - before)) in 5 s)"
  fi
}

# chain_height HOST:PORT sets `height_text` to the node's height from
# /v1/status and how much it grew, or to why there is none: the line is
# never empty. (Called directly, like `growth`.)
height_text=""
# shellcheck disable=SC2034  # `height_text` is read by the sourcing script
chain_height() {
  local status height
  status="$(get "$1" /v1/status 2>/dev/null || true)"
  height="$(sed -n 's/.*"height":\([0-9]*\).*/\1/p' <<<"$status")"
  if [ -z "$height" ]; then
    height_text="chain height: unreachable (no answer from $1)"
    return 0
  fi
  growth "height $1" "$height"
  height_text="chain height: $height$grew"
}

names=()
pids=()
logs=()
collected=()  # "" while the program's status has not been taken

start_program() {
  local name="$1" log="$2"
  shift 2
  "$@" >"$log" 2>&1 &
  names+=("$name")
  pids+=($!)
  logs+=("$log")
  collected+=("")
  echo "$name started (pid $!), output in $log"
}

describe_status() {
  local status="$1"
  if ((status > 128)); then
    echo "killed by signal $((status - 128)) (SIG$(kill -l $((status - 128))))"
  else
    echo "exit status $status"
  fi
}

# Sleeps. Bash prints a notice of its own ("line N: PID Killed ...") for a
# background program killed by a signal, at the end of the next command it
# waits for; that command is usually this one, and the script reports the
# end itself.
nap() { { sleep "$1"; } 2>/dev/null; }

running() { [ -z "${collected[$1]}" ] && kill -0 "${pids[$1]}" 2>/dev/null; }

# Reports the first program that has ended, stops the others and exits 1.
check_programs() {
  local i status=0
  for i in "${!pids[@]}"; do
    running "$i" && continue
    trap '' INT TERM
    wait "${pids[i]}" || status=$?
    collected[i]="$status"
    {
      echo "${names[i]} ended on its own: $(describe_status "$status"); the last lines of ${logs[i]}:"
      tail -n 15 "${logs[i]}" | sed 's/^/  | /'
    } >&2
    stop_programs 0 || true
    exit 1
  done
}

# Stops every program still running, newest first: each is given GRACE
# seconds to end by itself (counted from the call), then SIGINT, and waited
# for. Returns 1 when one of them stopped with a status other than 0.
stop_programs() {
  local grace="$1" until=$((SECONDS + $1)) i status failed=0
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [ -z "${collected[i]}" ] || continue
    while ((SECONDS < until)) && running "$i"; do nap 0.2; done
    if running "$i"; then
      if ((grace == 0)); then
        echo "stopping ${names[i]} (SIGINT)"
      else
        echo "${names[i]} still running after ${grace} s: sending it SIGINT"
      fi
      kill -INT "${pids[i]}" 2>/dev/null || true
    fi
    status=0
    wait "${pids[i]}" || status=$?
    collected[i]="$status"
    echo "${names[i]} stopped ($(describe_status "$status"))"
    ((status == 0)) || failed=1
  done
  return "$failed"
}

on_interrupt() {
  trap '' INT TERM
  echo
  echo "Ctrl-C: waiting for the programs to stop"
  stop_programs 5 || exit 1
  exit 0
}

on_terminate() {
  trap '' INT TERM
  stop_programs 0 || exit 1
  exit 0
}

# A script that fails on its own (set -e) leaves no program behind.
on_exit() {
  local status=$?
  trap '' INT TERM
  stop_programs 0 || true
  exit "$status"
}

trap on_interrupt INT
trap on_terminate TERM
trap on_exit EXIT

wait_up() {
  local i="$1" address="$2" target="$3" _
  for _ in $(seq 1 600); do
    [ -n "$(get "$address" "$target" 2>/dev/null)" ] && return 0
    check_programs
    nap 0.2
  done
  echo "${names[i]} did not answer on $address within 2 minutes (see ${logs[i]})" >&2
  stop_programs 0 || true
  exit 1
}

watch_programs() {
  local tick=0
  for (( ; ; )); do
    nap 1
    check_programs
    # Quiet on standard error for the same reason as `nap`.
    if ((++tick % 5 == 0)); then "$@" 2>/dev/null; fi
  done
}
