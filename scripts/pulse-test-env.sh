#!/usr/bin/env bash
# A private PulseAudio server for the system-audio tests: one null sink,
# "sonvale_test" (48 kHz stereo float), which is the default sink, and an
# anonymous socket in a temporary folder. It never touches the user's own
# sound server or home: the tests reach it only through PULSE_SERVER.
#
#   eval "$(scripts/pulse-test-env.sh start)"   # prints the variables to export
#   ...run the tests...
#   scripts/pulse-test-env.sh stop              # uses SONVALE_PULSE_DIR
#
#   scripts/pulse-test-env.sh run CMD [ARGS...] # start, run CMD with the
#                                               # variables set, stop
#
# Without the `pulseaudio` program, or when the server does not come up,
# `start` prints a warning on stderr and nothing to export, and `run` fails
# without running the command: the tests need the server.
set -euo pipefail

start() {
  if ! command -v pulseaudio >/dev/null; then
    echo "[pulse-test-env] pulseaudio is not installed" >&2
    return 0
  fi
  # The socket's path goes into PULSE_SERVER and the module's arguments, both
  # split at white space, and a socket's path has at most 107 bytes: under a
  # TMPDIR that holds a space, a quote or a backslash, or is too long for
  # that, the server's folder goes to /tmp.
  local base=${TMPDIR:-/tmp}
  local suffix="/sonvale-pulse-XXXXXX/runtime/pulse/native"
  if [[ $base =~ [[:space:]\"\'\\] ]] || (( ${#base} + ${#suffix} > 107 )); then
    base=/tmp
  fi
  local dir
  dir=$(mktemp -d "$base/sonvale-pulse-XXXXXX")
  mkdir -p "$dir/runtime/pulse" "$dir/home" "$dir/state"
  chmod 700 "$dir" "$dir/runtime" "$dir/runtime/pulse"
  local socket="$dir/runtime/pulse/native"

  # Everything the daemon reads or writes stays in $dir. -n skips the
  # system's default script; the two modules are all the tests need. Running
  # as root is allowed for a per-user daemon (it only warns).
  # --disable-shm: with many short-lived clients, PulseAudio 16's shared-memory
  # (memfd) transport loses track of imported blocks ("Cannot send block
  # reference with non-registered memfd ID") and the daemon then aborts on
  # an assertion in memblock.c, cutting every test's connection. Copying the
  # audio over the socket avoids that path; the clients follow the server.
  env -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
    PULSE_RUNTIME_PATH="$dir/runtime/pulse" PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
      --realtime=no --high-priority=no --disallow-exit=yes --disable-shm=yes -n \
      --load="module-null-sink sink_name=sonvale_test format=float32le rate=48000 channels=2" \
      --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
      --log-target=stderr </dev/null >"$dir/pulseaudio.log" 2>&1 &
  echo $! >"$dir/pid"

  local server="unix:$socket" i
  for i in $(seq 1 100); do
    if [ -S "$socket" ] && { ! command -v pactl >/dev/null || PULSE_SERVER="$server" pactl info >/dev/null 2>&1; }; then
      if command -v pactl >/dev/null; then
        PULSE_SERVER="$server" pactl set-default-sink sonvale_test
      fi
      echo "export PULSE_SERVER='$server'"
      echo "export SONVALE_PULSE_DIR='$dir'"
      return 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "[pulse-test-env] the PulseAudio test server did not start; its log:" >&2
  sed 's/^/  /' "$dir/pulseaudio.log" >&2 || true
  stop_dir "$dir"
  return 0
}

stop_dir() {
  local dir=$1 pid i
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
      for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start)
    start
    ;;
  stop)
    stop_dir "${2:-${SONVALE_PULSE_DIR:-}}"
    ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
    eval "$(start)"
    if [ -z "${SONVALE_PULSE_DIR:-}" ]; then
      echo "[pulse-test-env] no PulseAudio test server: not running the tests" >&2
      exit 1
    fi
    trap 'stop_dir "${SONVALE_PULSE_DIR:-}"' EXIT
    "$@"
    ;;
  *)
    echo "usage: $0 start | stop [DIR] | run CMD [ARGS...]" >&2
    exit 2
    ;;
esac
