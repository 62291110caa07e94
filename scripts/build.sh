#!/usr/bin/env bash
# Configures and builds everything (back end, page, tests, benchmarks) in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SONVALE_JOBS:-$(nproc)}
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$jobs"
