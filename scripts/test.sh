#!/usr/bin/env bash
# The whole test suite: the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# all of them again under ThreadSanitizer, a short fuzz run, a strict check of the TypeScript
# types, then the JavaScript tests against the release add-on and against a sanitized one.
# Each suite prints its summary and its failures, nothing else.
#
#   scripts/test.sh         everything (`npm test`); TREESUM_SKIP_TSAN, TREESUM_SKIP_FUZZ and
#                           TREESUM_SKIP_ASAN_ADDON (set to anything) leave out those parts,
#                           TREESUM_FUZZ_SECONDS sets each fuzzer's time (default 30)
#   scripts/test.sh --js    the JavaScript tests alone, against build/ brought up to date
#                           (`npm run test:js`)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Ninja shows only what a compiler says; node --test one line per file and the failures.
build() {
  local output status=0
  output=$(cmake --build "$1" -j "$jobs" -- --quiet 2>&1) || status=$?
  [ -z "$output" ] || [ "$output" = "ninja: no work to do." ] || printf '%s\n' "$output"
  return "$status"
}
js_tests() { node --test --test-reporter="$PWD/scripts/test-reporter.mjs" tests/js/; }
# ctest's summary and its failures (with their output), without a line for every test passed.
c_tests() {
  local log status=0
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$jobs" > "$log" 2>&1 || status=$?
  grep -vE '^Internal ctest changing|^Test project |^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^$' "$log" || true
  rm -f "$log"
  return "$status"
}

if [ "${1:-}" = --js ]; then
  if [ -f build/build.ninja ]; then build build; else node scripts/build.js; fi
  echo "JavaScript tests against $(node -p "require('./binding.js').file")"
  js_tests
  exit
fi

echo "C++ tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake --preset test >/dev/null
build build-test
c_tests build-test

if [ -z "${TREESUM_SKIP_TSAN:-}" ]; then
  echo "C++ tests (ThreadSanitizer)"
  cmake --preset tsan >/dev/null
  build build-tsan
  c_tests build-tsan
fi

if command -v clang++ >/dev/null && [ -z "${TREESUM_SKIP_FUZZ:-}" ]; then
  cmake --preset fuzz >/dev/null
  build build-fuzz
  for fuzzer in build-fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    corpus=$(mktemp -d)
    log=$(mktemp)
    seconds=${TREESUM_FUZZ_SECONDS:-30}
    # libFuzzer's log (its progress, the dictionary it recommends) only when it finds something.
    if "$fuzzer" -max_total_time="$seconds" -max_len=256 -print_final_stats=0 "$corpus" > "$log" 2>&1; then
      echo "$(basename "$fuzzer"): $(grep -oE '^Done [0-9]+ runs' "$log" | cut -d' ' -f2) inputs in $seconds s, no failure"
      rm -rf "$corpus" "$log"
    else
      cat "$log"
      rm -rf "$corpus" "$log"
      exit 1
    fi
  done
fi

# The published types, strictly, over small fixtures that use them: once with the DOM library,
# once with no library types at all (`"types": []`, no DOM).
node node_modules/typescript/bin/tsc -p tests/types
node node_modules/typescript/bin/tsc -p tests/types/tsconfig.bare.json
echo "TypeScript: the types compile, with the DOM library and with no library types"

# A copy of the package to run the JavaScript tests in, as "$copy": the sources and tests, with
# node_modules linked and no build/ or prebuilds/ of its own, so that the loader and the launcher
# take exactly the binaries put into it.
copies=
trap 'rm -rf $copies' EXIT
. scripts/test-lib.sh
package_copy() {
  copy=$(mktemp -d)
  copies="$copies $copy"
  copy_package "$copy" "$@"
}
# The tests in "$copy" with the add-on its loader picks, which must be the one named.
copy_tests() {
  (cd "$copy" && node -e "const f = require('./binding.js').file; if (!f.endsWith('$1')) throw f" &&
    echo "JavaScript tests against $1" && js_tests)
}

# The JavaScript tests against what ships where `npm run prebuild` (or `npm pack`) has made the
# prebuilt binaries, brought up to date first so that they hold this source; else against the
# source build.
[ -f build/treesum.node ] || node scripts/build.js
if [ -d prebuilds ]; then
  # The prebuild's own build output only when it fails; its summary of the binaries always. Only
  # this machine's platform: the others have their runs (scripts/test-arm64.sh, test-win32.sh).
  prebuild_log=$(mktemp)
  if ! node scripts/prebuild.js "$(node -p 'process.platform + "-" + process.arch')" > "$prebuild_log" 2>&1; then
    cat "$prebuild_log"
    rm -f "$prebuild_log"
    exit 1
  fi
  grep '^treesum: prebuilds/' "$prebuild_log" || true
  rm -f "$prebuild_log"
  package_copy prebuilds
  copy_tests "/prebuilds/$(node -p 'process.platform + "-" + process.arch')/treesum.napi.glibc.node"
else
  echo "JavaScript tests against build/treesum.node"
  js_tests
fi

# The POSIX backend (readdir, as on macOS and the BSDs), built as a release and tested whole: the
# C++ tests, then the JavaScript tests against its add-on and command.
echo "C++ tests (POSIX backend)"
cmake --preset posix >/dev/null
build build-posix
c_tests build-posix
package_copy
mkdir "$copy/build"
cp build-posix/treesum.node build-posix/treesum "$copy/build/"
copy_tests /build/treesum.node

# The JavaScript tests once more against an add-on built with AddressSanitizer and
# UndefinedBehaviorSanitizer, preloaded into node.
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ -z "${TREESUM_SKIP_ASAN_ADDON:-}" ] && [ -f "$asan" ] && [ -f "$ubsan" ]; then
  cmake -S . -B build-asan-addon -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTREESUM_SANITIZE=address,undefined >/dev/null
  build build-asan-addon
  package_copy
  mkdir "$copy/build"
  cp build-asan-addon/treesum.node build-asan-addon/treesum "$copy/build/"
  (export LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0 && copy_tests /build/treesum.node)
fi
