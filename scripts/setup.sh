#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, then the
# pinned npm packages. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # back end libraries
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev libssl-dev
  libicu-dev libfmt-dev libbrotli-dev libpoppler-cpp-dev libarchive-dev
  libsecret-1-dev libpulse-dev libonig-dev
  # native shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libkeybinder-3.0-dev libnotify-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev chromium gnome-keyring dbus
  dbus-x11 libsecret-tools xvfb xauth pulseaudio pulseaudio-utils python3 python3-numpy
  python3-onnx
  # front end
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A node already on PATH (a newer one than Debian's) is kept.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages (front end tooling and the third-party native sources), pinned
# by the lockfile. Reinstalled only when the lockfile changed.
stamp=node_modules/.sonvale-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "[setup] npm ci"
  npm ci --ignore-scripts --no-audit --no-fund
  echo "$want" > "$stamp"
fi
