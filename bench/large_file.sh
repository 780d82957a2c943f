#!/usr/bin/env bash
# One large file: treesum's digests beside xxhsum -H3 and sha1sum on the same file, warm cache.
#
#   bench/large_file.sh [SIZE_MIB] [RUNS]     (default 1024 MiB, 5 runs)
#
# Builds the bench preset into build-bench (or $TREESUM_BENCH_DIR), writes three files below
# bench/.trees (random bytes, text with LF endings, text with CR LF endings: the last takes the
# git digest's second pass) and prints each figure's median. Then the SHA-1 figures again with
# the SHA extensions hidden from OpenSSL, which shows that they are used.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-5}
build=${TREESUM_BENCH_DIR:-build-bench}
[ -x "$build/large_file_tool" ] || { cmake --preset bench -B "$build" >/dev/null && cmake --build "$build" >/dev/null; }
dir=bench/.trees/large
mkdir -p "$dir"

make_file() {  # name, generator command
  local file="$dir/$1-$size_mib"
  # `yes` ends on SIGPIPE once head has its bytes; that is not a failure here.
  [ -f "$file" ] || { { eval "$2" || true; } | head -c "$((size_mib << 20))" > "$file.tmp" &&
    mv "$file.tmp" "$file"; }
  echo "$file"
}
random=$(make_file random 'head -c "$((size_mib << 20))" /dev/urandom')
lf=$(make_file text-lf "yes 'const value = compute(input, options); // a line of source text'")
crlf=$(make_file text-crlf "yes \$'const value = compute(input, options); // a line of source text\\r'")

median_of() {  # command...: median wall seconds over $runs runs
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1  # xxhsum draws a progress line on stderr
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

for file in "$random" "$lf" "$crlf"; do
  cat "$file" > /dev/null  # warm the cache
  "$build/large_file_tool" "$file" "$runs"
  for tool in "xxhsum -H3" "sha1sum"; do
    seconds=$(median_of $tool "$file")
    printf '  %-40s %7.3f s %7.2f GB/s\n' "$tool" "$seconds" \
      "$(echo "$(stat -c %s "$file") / $seconds / 1000000000" | bc -l)"
  done
done
echo "SHA extensions hidden from OpenSSL (OPENSSL_ia32cap=:~0x20000000), random file:"
OPENSSL_ia32cap=":~0x20000000" "$build/large_file_tool" "$random" "$runs" | grep -i -e sha -e git
