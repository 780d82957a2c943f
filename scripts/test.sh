#!/usr/bin/env bash
# The whole test suite: the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# all of them again under ThreadSanitizer, a short fuzz run, a strict check of the TypeScript
# types, then the JavaScript tests against the release add-on and against a sanitized one.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset test >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"

if [ -z "${TREESUM_SKIP_TSAN:-}" ]; then
  cmake --preset tsan >/dev/null
  cmake --build build-tsan -j "$jobs"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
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

# The published types, strictly, over a small fixture that uses them.
node node_modules/typescript/bin/tsc -p tests/types

# The JavaScript tests against the add-on that the package's loader picks here: the source build
# in build/, or the prebuilt binary where `npm run prebuild` (or `npm pack`) has made one, brought
# up to date first so that it holds this source.
[ -f build/treesum.node ] || node scripts/build.js
[ ! -d prebuilds ] || node scripts/prebuild.js
echo "JavaScript tests against $(node -p "require('./binding.js').file")"
node --test tests/js/

# The JavaScript tests once more against an add-on built with AddressSanitizer and
# UndefinedBehaviorSanitizer, preloaded into node, from a copy of the package.
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ -z "${TREESUM_SKIP_ASAN_ADDON:-}" ] && [ -f "$asan" ] && [ -f "$ubsan" ]; then
  cmake -S . -B build-asan-addon -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTREESUM_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan-addon -j "$jobs"
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  # No prebuilds/ in the copy, so the loader takes the sanitized build.
  cp -r index.js binding.js promises.js promises.mjs package.json CMakeLists.txt bin scripts src \
    tests "$copy"
  ln -s "$PWD/node_modules" "$copy/node_modules"
  mkdir "$copy/build"
  cp build-asan-addon/treesum.node build-asan-addon/treesum "$copy/build/"
  (cd "$copy" && LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0 node -e \
    "const f = require('./binding.js').file; if (!f.endsWith('/build/treesum.node')) throw f" &&
    LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0 node --test tests/js/)
fi
