#!/usr/bin/env bash
# Runs a command with a private, unlocked Secret Service (gnome-keyring) on the
# current D-Bus session. Its keyring lives in a temporary folder, never in the
# user's home. Meant to run inside `dbus-run-session`.
set -euo pipefail
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/sonvale-keyring-XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
echo -n "sonvale-test" | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" \
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || \
  echo "[test] gnome-keyring did not start: the Secret Service tests will fail" >&2
"$@"
