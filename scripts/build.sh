#!/usr/bin/env bash
# Configures and builds everything (back end, page, tests, benchmarks) in ./build.
#
# scripts/build.sh --sanitize builds the back end and its C++ tests with
# AddressSanitizer and UndefinedBehaviorSanitizer in ./build-asan instead:
# only our own code is instrumented (the third-party libraries are built as
# usual), the page is taken from ./build (built first when missing), and the
# benchmarks are left out.
#
# Names after the options build only those targets: scripts/test.sh builds
# `sonvale_tests` (the program, the tests and their tools, no benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SONVALE_JOBS:-$(nproc)}

if [ "${1:-}" = "--sanitize" ]; then
  shift
  [ -d build/frontend/dist ] || scripts/build.sh
  # The build lists each test executable's tests by running it: the
  # sanitizers' settings apply to that too.
  source scripts/sanitizer-env.sh
  if [ ! -f build-asan/build.ninja ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSONVALE_SANITIZE=address,undefined -DSONVALE_BUILD_BENCH=OFF \
      -DSONVALE_FRONTEND_DIST="$PWD/build/frontend/dist"
  fi
  cmake --build build-asan -j "$jobs" ${1:+--target "$@"}
  exit 0
fi

if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$jobs" ${1:+--target "$@"}
