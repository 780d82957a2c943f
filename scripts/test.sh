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

# A copy of the package to run the JavaScript tests in, as "$copy": the sources and tests, with
# node_modules linked and no build/ or prebuilds/ of its own, so that the loader and the launcher
# take exactly the binaries put into it.
copies=
trap 'rm -rf $copies' EXIT
package_copy() {
  copy=$(mktemp -d)
  copies="$copies $copy"
  cp -r index.js binding.js native.js promises.js promises.mjs package.json CMakeLists.txt bin scripts src \
    tests "$copy"
  ln -s "$PWD/node_modules" "$copy/node_modules"
}
# The tests in "$copy" with the add-on its loader picks, which must be the one named.
copy_tests() {
  (cd "$copy" && node -e "const f = require('./binding.js').file; if (!f.endsWith('$1')) throw f" &&
    echo "JavaScript tests against $1" && node --test tests/js/)
}

# The JavaScript tests against what ships where `npm run prebuild` (or `npm pack`) has made the
# prebuilt binaries, brought up to date first so that they hold this source; else against the
# source build.
[ -f build/treesum.node ] || node scripts/build.js
if [ -d prebuilds ]; then
  node scripts/prebuild.js
  package_copy
  cp -r prebuilds "$copy/"
  copy_tests "/prebuilds/$(node -p 'process.platform + "-" + process.arch')/treesum.napi.glibc.node"
else
  echo "JavaScript tests against build/treesum.node"
  node --test tests/js/
fi

# The JavaScript tests once more against an add-on built with AddressSanitizer and
# UndefinedBehaviorSanitizer, preloaded into node.
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ -z "${TREESUM_SKIP_ASAN_ADDON:-}" ] && [ -f "$asan" ] && [ -f "$ubsan" ]; then
  cmake -S . -B build-asan-addon -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTREESUM_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan-addon -j "$jobs"
  package_copy
  mkdir "$copy/build"
  cp build-asan-addon/treesum.node build-asan-addon/treesum "$copy/build/"
  (export LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0 && copy_tests /build/treesum.node)
fi
