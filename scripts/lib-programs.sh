# shellcheck shell=bash
# Shared by the run-*.sh scripts (sourced, not run): where the programs come
# from, one HTTP GET with bash alone, and the life of the programs a script
# starts (each with its output in a log file of its own).
#
#   use_programs REPO TARGET...   sets `bin`: builds the release targets
#                                 named, or takes $CORVANE_BUILD_DIR's
#   start_program NAME LOG CMD... starts CMD in the background, output in LOG
#                                 (made, or emptied, before the start)
#   wait_up INDEX ADDRESS TARGET  waits until the program answers GET TARGET
#   check_programs                reports a program that has ended (below)
#   stop_programs GRACE           stops those still running (below)
#   watch_programs FUNCTION       calls FUNCTION every 5 s, for ever
#   get HOST:PORT TARGET          the body of an HTTP GET, or nothing; HOST
#                                 may be an [IPv6] literal
#   growth KEY VALUE              sets `grew`: " (+N in 5 s)" since KEY's last
#   chain_height HOST:PORT        sets `height_text`: "chain height: N (+d in 5 s)"
#   say TEXT / tell TEXT          a line on standard output / error
#   nap SECONDS                   sleeps
#
# A program that ends on its own is reported (its name, exit status and the
# last lines of its log); the others are then stopped, newest first, each
# with SIGINT, and the script exits with status 1. The stop begins with the
# report: a Ctrl-C or SIGTERM from then on ends the others at once (below).
#
# Ctrl-C: the terminal sends SIGINT to every program of the script at once,
# as they share its process group, so each stops cleanly by itself; the
# script waits for all and exits with status 0 when each ended with status
# 0, else 1. A program still running 5 s later (the signal was sent to the
# script alone, or the program had not yet installed its handler) gets a
# SIGINT of its own. SIGTERM to the script stops the programs with SIGINT at
# once.
#
# However a stop began, the script says every 5 s which programs it is
# waiting for, those it ended with SIGKILL too until they are gone (one
# stuck in the kernel outlives its SIGKILL for a while); one still running
# $stop_limit seconds (60) after its SIGINT is ended with SIGKILL, and a
# Ctrl-C or SIGTERM meanwhile ends all those left at once with SIGKILL. It
# exits with status 1 when a program ended on its own, ended with a status
# other than 0 or had to be ended with SIGKILL, however the stop began. No
# program outlives the script. Messages whose reader is gone (`run.sh | tee
# log`, tee ended by the same Ctrl-C) are lost without ending the script.
#
# Started with SIGINT ignored (in the background of a non-interactive
# shell), the script starts over once with SIGINT at its default. Where env
# cannot do that (no --default-signal), it says so in one line and runs on
# without catching Ctrl-C; SIGTERM, and a second one, still stop everything.

# say TEXT: a line on standard output; tell TEXT: on standard error. Neither
# fails, nor complains, when the reader is gone. With SIGPIPE trapped rather
# than ignored, the programs still start with it at its default.
say() { printf '%s\n' "$*" 2>/dev/null || true; }
tell() { printf '%s\n' "$*" >&2 2>/dev/null || true; }
trap : PIPE

# Started with SIGINT ignored (in the background of a non-interactive
# shell), bash could not trap it and the programs would inherit the
# ignore: the script starts over with SIGINT at its default, so that a
# SIGINT to the group is a stop like Ctrl-C. Only once: the script started
# over finds its own pid (which exec keeps) in the marker, and drops the
# marker so that the programs never see it. An env without the option
# (coreutils before 8.31) would end the script, one that takes it and does
# nothing would start it over for ever.
if [ -n "$(trap -p INT)" ]; then
  if [ "${CORVANE_SIGINT_RESTART:-}" = "$$" ]; then
    why="env --default-signal=INT left it ignored"
  elif env --default-signal=INT true >/dev/null 2>&1; then
    exec env --default-signal=INT CORVANE_SIGINT_RESTART="$$" "$BASH" "$0" "$@"
  else
    why="env has no --default-signal"
  fi
  tell "started with SIGINT ignored, and cannot start over with SIGINT at its default ($why): Ctrl-C does not reach this script; SIGTERM stops it and its programs"
  unset why
fi
unset CORVANE_SIGINT_RESTART

# Seconds a program may take to stop after its SIGINT before it is ended
# with SIGKILL (the chain and pool stores are safe against a kill). Tests
# shorten it.
stop_limit="${CORVANE_STOP_LIMIT:-60}"
case "$stop_limit" in
  '' | *[!0-9]*) tell "CORVANE_STOP_LIMIT must be a whole number of seconds, not '$stop_limit'"; exit 2 ;;
esac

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
      [ -x "$bin/$name/$name" ] || { tell "$name not found in $bin (CORVANE_BUILD_DIR)"; exit 1; }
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
sigint_at=()  # when the program was last sent SIGINT (ms), "" before
own_sigint=() # "" until the script sent it SIGINT itself
killed=()     # when the script sent it SIGKILL (ms), "" before
# 1 once a program ended on its own, ended with a status other than 0 or
# was sent SIGKILL: the script's exit status, however the stop began.
outcome=0
stopping="" # 1 once a stop has begun

start_program() {
  local name="$1" log="$2"
  shift 2
  # Made here, not by the shell forked for the program, which may open it
  # only later: a read right after the start (run-network.sh's peer id)
  # finds the file, and none of an earlier run's text in it.
  : >"$log"
  "$@" >>"$log" 2>&1 &
  names+=("$name")
  pids+=($!)
  logs+=("$log")
  collected+=("")
  sigint_at+=("")
  own_sigint+=("")
  killed+=("")
  say "$name started (pid $!), output in $log"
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

# Sets `now` to the time in milliseconds.
now=0
clock() {
  local t="${EPOCHREALTIME/[.,]/}"
  now=$((t / 1000))
}

# Bash takes the status of a program as soon as it ends, and its pid is
# gone then. One the script may not signal (it took another user) still
# runs: Linux shows it in /proc.
running() {
  [ -z "${collected[$1]}" ] || return 1
  kill -0 "${pids[$1]}" 2>/dev/null || [ -e "/proc/${pids[$1]}" ]
}

# Takes the status of program $1, which has ended; `status` is set to it.
collect() {
  status=0
  wait "${pids[$1]}" 2>/dev/null || status=$?
  collected[$1]="$status"
}

# Reports the first program that has ended, stops the others and exits 1.
check_programs() {
  local i status
  for i in "${!pids[@]}"; do
    running "$i" && continue
    # The stop begins here: a signal during the report is one during the
    # stop, and the script's status is 1 whatever comes.
    hurry_on_signals
    stopping=1
    outcome=1
    collect "$i"
    {
      echo "${names[i]} ended on its own: $(describe_status "$status"); the last lines of ${logs[i]}:"
      tail -n 15 "${logs[i]}" | sed 's/^/  | /'
    } >&2 2>/dev/null || true
    stop_programs 0
    exit 1
  done
}

# A Ctrl-C or SIGTERM while the programs stop ends those left at once.
hurry=""
hurry_on_signals() {
  trap 'hurry="Ctrl-C"' INT
  trap 'hurry="SIGTERM"' TERM
}

# Stops every program still running and waits for all of them. GRACE 0:
# each gets SIGINT, newest first, once the newer ones have ended. GRACE > 0
# (Ctrl-C): all got SIGINT from the terminal just now, and those still
# running GRACE seconds later get one of their own. Past $stop_limit
# seconds after its SIGINT a program is ended with SIGKILL; a Ctrl-C or
# SIGTERM meanwhile ends all those left at once. Every 5 s it says which
# ones it is waiting for. Sets `outcome` to 1 when one of them ended with a
# status other than 0 or was sent SIGKILL.
stop_programs() {
  local grace="$1" start next_note i status newer waiting left note limit_ahead
  hurry_on_signals
  stopping=1
  clock
  start="$now"
  next_note=$((now + 5000))
  if ((grace > 0)); then
    for i in "${!pids[@]}"; do
      running "$i" && sigint_at[i]="$now"
    done
  fi
  for (( ; ; )); do
    clock
    left=""
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      [ -z "${collected[i]}" ] || continue
      if running "$i"; then
        left+=", ${names[i]}"
        continue
      fi
      collect "$i"
      say "${names[i]} stopped ($(describe_status "$status"))"
      ((status == 0)) || outcome=1
      [ -z "${killed[i]}" ] || outcome=1
    done
    [ -n "$left" ] || break

    if [ -n "$hurry" ]; then
      left=""
      for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        if running "$i" && [ -z "${killed[i]}" ]; then
          kill -KILL "${pids[i]}" 2>/dev/null || true
          killed[i]="$now"
          left+=", ${names[i]}"
        fi
      done
      [ -z "$left" ] || say "$hurry while stopping: ending ${left#, } at once (SIGKILL)"
      hurry=""
    fi

    newer=""
    waiting=""
    limit_ahead=""
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      running "$i" || continue
      if [ -z "${own_sigint[i]}" ]; then
        note=""
        if ((grace > 0)); then
          ((now < start + grace * 1000)) || note="${names[i]} still running after ${grace} s: sending it SIGINT"
        elif [ -z "$newer" ]; then
          note="stopping ${names[i]} (SIGINT)"
        fi
        if [ -n "$note" ]; then
          say "$note"
          kill -INT "${pids[i]}" 2>/dev/null || true
          own_sigint[i]=1
          # After Ctrl-C the limit still counts from the terminal's SIGINT.
          [ -n "${sigint_at[i]}" ] || sigint_at[i]="$now"
        fi
      fi
      newer=1
      # Ended with SIGKILL and still there: stuck in the kernel, or beyond
      # the script's reach. Named until it is gone.
      if [ -n "${killed[i]}" ]; then
        waiting+=", ${names[i]} (SIGKILL $(((now - killed[i]) / 1000)) s ago)"
        continue
      fi
      [ -n "${sigint_at[i]}" ] || continue
      if ((now >= sigint_at[i] + stop_limit * 1000)); then
        say "${names[i]} still running ${stop_limit} s after its SIGINT: ending it (SIGKILL)"
        kill -KILL "${pids[i]}" 2>/dev/null || true
        killed[i]="$now"
      else
        waiting+=", ${names[i]} (SIGINT $(((now - sigint_at[i]) / 1000)) s ago)"
        limit_ahead=1
      fi
    done
    if ((now >= next_note)) && [ -n "$waiting" ]; then
      if [ -n "$limit_ahead" ]; then
        say "waiting for ${waiting#, } to stop; SIGKILL at ${stop_limit} s, or now with Ctrl-C"
      else
        say "waiting for ${waiting#, } to stop"
      fi
      next_note=$((next_note + 5000))
    fi
    nap 0.2
  done
}

on_interrupt() {
  hurry_on_signals
  say ""
  say "Ctrl-C: waiting for the programs to stop"
  stop_programs 5
  exit "$outcome"
}

on_terminate() {
  hurry_on_signals
  say "SIGTERM: stopping the programs"
  stop_programs 0
  exit "$outcome"
}

# A script that fails on its own (set -e) leaves no program behind.
#
# Bash may also quit on a Ctrl-C without running its trap, with status 130:
# one that lands while it starts a command in a loop (a `nap`, the tail of
# a report). The stop is then the one the trap would have made: the
# Ctrl-C stop, or the end at once of those left when a stop had begun.
on_exit() {
  local status=$? i
  if ((status == 130)); then
    if [ -n "$stopping" ]; then
      hurry="Ctrl-C"
      stop_programs 0
      exit "$outcome"
    fi
    for i in "${!pids[@]}"; do
      [ -n "${collected[i]}" ] || on_interrupt
    done
  fi
  stop_programs 0
  ((outcome == 0)) || status=1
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
  tell "${names[i]} did not answer on $address within 2 minutes (see ${logs[i]})"
  stop_programs 0
  exit 1
}

watch_programs() {
  local tick=0
  for (( ; ; )); do
    nap 1
    check_programs
    # Quiet on standard error for the same reason as `nap`; a status line
    # nobody reads is no failure.
    if ((++tick % 5 == 0)); then "$@" 2>/dev/null || true; fi
  done
}
