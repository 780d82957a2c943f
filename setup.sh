#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for treesum, builds it, and runs the main job: the git blob id
# of every file of this repository that its ignore files leave, computed by the treesum command.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(grep -v -e '^#' -e '^$' scripts/debian-packages.txt)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "setup.sh: installing ${#missing[@]} Debian packages: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Install them, then run this again:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

# Node.js 20 or later with npm comes with the machine (Debian's own nodejs is too old).
if ! command -v node >/dev/null || ! command -v npm >/dev/null ||
  [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "treesum needs Node.js 20 or later with npm on PATH." >&2
  exit 1
fi

npm ci
# The main job; its lines are the only ones on stdout that begin with a blob id.
hashes=$(mktemp)
trap 'rm -f "$hashes"' EXIT
bin/treesum hash-git | tee "$hashes"

if [ ${#missing[@]} -gt 0 ]; then
  packages="installed ${#missing[@]} Debian packages"
else
  packages="found every Debian package it needs"
fi
addon=$(node -p "require('path').relative('.', require('./binding.js').file)")
case $addon in
  build/*) built="built the add-on and the command from source ($addon, build/treesum)" ;;
  *) built="ran npm ci, which took the prebuilt add-on $addon" ;;
esac
echo "setup.sh: $packages, $built, and hashed this repository's $(wc -l < "$hashes") files" \
  "above. Run the tests with \`npm test\` (all, long) or \`npm run test:js\` (JavaScript only)."
