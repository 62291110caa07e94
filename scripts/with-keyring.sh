#!/usr/bin/env bash
# Runs a command with a private, unlocked Secret Service (gnome-keyring) on the
# current D-Bus session. Its keyring lives in a temporary folder, never in the
# user's home. Meant to run inside `dbus-run-session`.
set -euo pipefail
# The daemon's control socket goes into a runtime folder of its own, not the
# user's; a socket's path has at most 107 bytes, so under a long TMPDIR that
# folder is made in /tmp.
base=${TMPDIR:-/tmp}
control="/sonvale-keyring-XXXXXX/run/keyring/control"
if (( ${#base} + ${#control} > 107 )); then base=/tmp; fi
keyring_home=$(mktemp -d "$base/sonvale-keyring-XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
mkdir -m 700 "$keyring_home/run"
echo -n "sonvale-test" | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" \
  XDG_RUNTIME_DIR="$keyring_home/run" \
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || \
  echo "[test] gnome-keyring did not start: the Secret Service tests will fail" >&2
"$@"
