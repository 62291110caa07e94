#!/usr/bin/env bash
# Installs what is missing, builds, and starts Sonvale. Arguments are passed
# on (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/sonvale "$@"
