#!/usr/bin/env bash
# The whole test suite: the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrent parts again under ThreadSanitizer, a short fuzz run, then the JavaScript tests
# against the release add-on.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset test >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"

if [ -z "${TREESUM_SKIP_TSAN:-}" ]; then
  cmake --preset tsan >/dev/null
  cmake --build build-tsan -j "$jobs"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "${TREESUM_TSAN_TESTS:-Concurrent|Walk|Pool|Parallel}"
fi

if command -v clang++ >/dev/null && [ -z "${TREESUM_SKIP_FUZZ:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build build-fuzz -j "$jobs"
  for fuzzer in build-fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    corpus=$(mktemp -d)
    "$fuzzer" -max_total_time="${TREESUM_FUZZ_SECONDS:-30}" -max_len=256 -print_final_stats=0 \
      "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
  done
fi

[ -f build/treesum.node ] || node scripts/build.js
node --test tests/js/
