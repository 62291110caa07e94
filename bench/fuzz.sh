#!/usr/bin/env bash
# The long run of the seeded random-input tests (tests/fuzz): many more
# inputs per parser than CI runs, with fresh seeds, against the sanitizer
# build when there is one (scripts/build.sh --sanitize), else ./build.
#
#   bench/fuzz.sh [rounds] [inputs per parser and round]
#
# Defaults: 5 rounds of 50,000 inputs (about 5 minutes a round against the
# sanitizer build on 8 cores). Each round prints its seed; a
# failure is reproduced with
#   SONVALE_FUZZ_SEED=<seed> SONVALE_FUZZ_COUNT=<n> build*/tests/test_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
count=${2:-50000}
bin=build-asan/tests/test_fuzz
if [ -x "$bin" ]; then
  source scripts/sanitizer-env.sh
else
  bin=build/tests/test_fuzz
fi
[ -x "$bin" ] || { echo "no $bin: run scripts/build.sh first" >&2; exit 1; }
for ((r = 1; r <= rounds; r++)); do
  seed=$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')
  echo "== round $r/$rounds: SONVALE_FUZZ_SEED=$seed SONVALE_FUZZ_COUNT=$count"
  start=$(date +%s)
  SONVALE_FUZZ_SEED=$seed SONVALE_FUZZ_COUNT=$count "$bin" --gtest_brief=1
  echo "   $(( $(date +%s) - start )) s"
done
