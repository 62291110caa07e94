#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests under
# CTest (with a private Secret Service and PulseAudio server), the page's type check and unit tests,
# the browser tests in headless Chromium against `sonvale --headless`, and the
# C++ tests again built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh sonvale_tests

# No test may touch the real home: the harnesses redirect HOME and the XDG
# folders per test; this keeps stray writes of the tools themselves out too.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sonvale-tests-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch/tmp" && mkdir -p "$TMPDIR"

echo "== page: type check and unit tests"
npm run --silent typecheck
npm run --silent test:unit

echo "== back end: C++ tests"
# A private Secret Service and a private PulseAudio server with a null sink.
# Both are started here, so a test that finds one missing fails rather than
# skips; a test that fails fails the run.
export SONVALE_REQUIRE_TEST_SERVICES=1
dbus-run-session -- scripts/with-keyring.sh scripts/pulse-test-env.sh run \
  ctest --test-dir build --output-on-failure -j "${SONVALE_JOBS:-$(nproc)}"

echo "== page: browser tests"
# Recording tests play the computer's audio into the private PulseAudio server.
SONVALE_BIN="$PWD/build/sonvale" scripts/pulse-test-env.sh run npm run --silent test:browser

echo "== back end: C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Our code and tests only (scripts/build.sh --sanitize); any report fails the
# test. The display test is left out: under ASan the graphics driver
# deadlocks in the sanitizer's interceptors.
scripts/build.sh --sanitize
source scripts/sanitizer-env.sh
dbus-run-session -- scripts/with-keyring.sh scripts/pulse-test-env.sh run \
  ctest --test-dir build-asan --output-on-failure -j "${SONVALE_JOBS:-$(nproc)}" \
  -E '^NativeShell\.WindowsOnARealDisplay$'
