#!/usr/bin/env bash
# Peak memory of long lines: a glob pattern of PATTERN_MIB, a .gitignore line of LINE_MIB, and a
# .gitignore of LINE_MIB in lines of 500 kB and in lines of 12 bytes, each against a tree of one
# file, as whole-process peak RSS of node minus that of the same call with a one-byte line,
# divided by the bytes of the lines.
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
    printf "%-26s %6.1f MiB: peak %7.1f MiB (base %5.1f MiB), %6.2f bytes per byte\n",
      l, n / 1048576, big / 1024, small / 1024, (big - small) * 1024 / n }'
}

pattern() {  # bytes: glob with one pattern of that many bytes
  echo "const t = require('./build/treesum.node');
        t.glob(['a'.repeat($1)], { cwd: '$dir/tree' });"
}
bytes=$(awk -v m="$pattern_mib" 'BEGIN { printf "%d", m * 1048576 }')
report "pattern" "$bytes" "$(peak_kib "$(pattern "$bytes")")" "$(peak_kib "$(pattern 1)")"

ignore_line() {  # bytes [line length]: glob below a .gitignore of that many bytes, in lines
  echo "const fs = require('node:fs');
        const fd = fs.openSync('$dir/tree/.gitignore', 'w');
        const chunk = Buffer.alloc(1 << 20, 'b');
        if (${2:-0} > 0) for (let i = ${2:-0} - 1; i < chunk.length; i += ${2:-0}) chunk[i] = 10;
        let left = $1;
        while (left > 0) { const n = Math.min(left, chunk.length); fs.writeSync(fd, chunk, 0, n); left -= n; }
        fs.closeSync(fd);
        const t = require('./build/treesum.node');
        t.glob(['**/*'], { cwd: '$dir/tree' });"
}
bytes=$(awk -v m="$line_mib" 'BEGIN { printf "%d", m * 1048576 }')
report ".gitignore line" "$bytes" "$(peak_kib "$(ignore_line "$bytes")")" "$(peak_kib "$(ignore_line 1)")"
report ".gitignore, 500 kB lines" "$bytes" "$(peak_kib "$(ignore_line "$bytes" 500000)")" "$(peak_kib "$(ignore_line 1)")"
report ".gitignore, 12 B lines" "$bytes" "$(peak_kib "$(ignore_line "$bytes" 12)")" "$(peak_kib "$(ignore_line 1)")"
