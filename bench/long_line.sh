#!/usr/bin/env bash
# Peak memory of one long line: a glob pattern of PATTERN_MIB and a .gitignore line of LINE_MIB,
# each against a tree of one file, as whole-process peak RSS of node minus that of the same
# call with a one-byte line, divided by the line's length.
#
#   bench/long_line.sh [PATTERN_MIB] [LINE_MIB]     (default 30 and 50; fractions allowed)
#
# Uses build/treesum.node (node scripts/build.js). Needs GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."
pattern_mib=${1:-30}
line_mib=${2:-50}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/tree/.git"
echo x > "$dir/tree/a.txt"

peak_kib() {  # script: node's peak RSS in KiB
  /usr/bin/time -f '%M' node -e "$1" 2>&1 >/dev/null | tail -n 1
}
report() {  # label, bytes, peak KiB with the long line, peak KiB with a short one
  awk -v l="$1" -v n="$2" -v big="$3" -v small="$4" 'BEGIN {
    printf "%-22s %6.1f MiB line: peak %7.1f MiB (base %5.1f MiB), %6.2f bytes per byte\n",
      l, n / 1048576, big / 1024, small / 1024, (big - small) * 1024 / n }'
}

pattern() {  # bytes: glob with one pattern of that many bytes
  echo "const t = require('./build/treesum.node');
        t.glob(['a'.repeat($1)], { cwd: '$dir/tree' });"
}
bytes=$(awk -v m="$pattern_mib" 'BEGIN { printf "%d", m * 1048576 }')
report "pattern" "$bytes" "$(peak_kib "$(pattern "$bytes")")" "$(peak_kib "$(pattern 1)")"

ignore_line() {  # bytes: glob below a .gitignore whose one line has that many bytes
  echo "const fs = require('node:fs');
        const fd = fs.openSync('$dir/tree/.gitignore', 'w');
        const chunk = Buffer.alloc(1 << 20, 'b');
        let left = $1;
        while (left > 0) { const n = Math.min(left, chunk.length); fs.writeSync(fd, chunk, 0, n); left -= n; }
        fs.closeSync(fd);
        const t = require('./build/treesum.node');
        t.glob(['**/*'], { cwd: '$dir/tree' });"
}
bytes=$(awk -v m="$line_mib" 'BEGIN { printf "%d", m * 1048576 }')
report ".gitignore line" "$bytes" "$(peak_kib "$(ignore_line "$bytes")")" "$(peak_kib "$(ignore_line 1)")"
