#!/usr/bin/env bash
# Packs treesum as it would be published and installs the tarball into fresh projects as users do:
# `npm i`, `npm i --ignore-scripts` and pnpm 10 with its defaults. Installs and checks run in a
# mount namespace in which the shared libraries of RE2, OpenSSL and xxHash, the compilers, cmake
# and ninja are hidden, so a package that needs any of them at install or at run time fails here.
# Each install is checked from CommonJS, from an ES module, from a worker thread, through
# treesum/promises and through its command line, against the digests that git and xxhsum give
# for a small tree. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

npm pack --pack-destination "$work" > "$work/pack.log" 2>&1 || { cat "$work/pack.log"; exit 1; }
tarball=$(echo "$work"/treesum-*.tgz)
echo "pack: $(basename "$tarball"), $(stat -c %s "$tarball") bytes"

# The tree, and what git and xxhsum say of each file's normalised content (CR LF as LF in text).
tree="$work/tree"
mkdir -p "$tree/sub"
printf 'hello\n' > "$tree/a.txt"
printf 'one\r\ntwo\r\n' > "$tree/crlf.txt"
printf 'bin\0ary\r\n' > "$tree/sub/b.bin"
printf 'ignored.txt\n' > "$tree/.gitignore"
printf 'not selected\n' > "$tree/ignored.txt"
git init -q "$tree"
expect_git="$work/expect-git"
expect_xxh3="$work/expect-xxh3"
: > "$expect_git"
: > "$expect_xxh3"
# In the order of the command line's output: by path, byte-wise.
for name in .gitignore a.txt crlf.txt sub/b.bin; do
  normalised="$work/normalised"
  if grep -qaP '\x00' "$tree/$name"; then cp "$tree/$name" "$normalised"
  else sed 's/\r$//' "$tree/$name" > "$normalised"; fi
  echo "$(git hash-object --no-filters "$normalised")  $name" >> "$expect_git"
  echo "$(xxhsum -H3 "$normalised" 2>/dev/null | sed 's/.* = //')  $name" >> "$expect_xxh3"
done

cat > "$work/check.cjs" <<'EOF'
'use strict';
// Asserts one installed package in its project directory: CommonJS, ES module, worker thread,
// treesum/promises.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Worker } = require('node:worker_threads');
const [tree, gitFile, xxh3File] = process.argv.slice(2);
const table = (file) => Object.fromEntries(fs.readFileSync(file, 'utf8').trim().split('\n')
  .map((line) => line.split('  ').reverse()));
const git = table(gitFile);
const xxh3 = table(xxh3File);
const sorted = (object) => Object.fromEntries(Object.entries(object).sort());

const treesum = require('treesum');
assert.deepEqual(sorted(treesum.hashGlobGit([], { cwd: tree })), sorted(git));
const digests = treesum.hashGlobXxhash([], { cwd: tree });
assert.deepEqual(sorted(Object.fromEntries(Object.entries(digests)
  .map(([name, digest]) => [name, digest.toString(16).padStart(16, '0')]))), sorted(xxh3));
assert.deepEqual(treesum.hash(['a.txt'], { cwd: tree }), { 'a.txt': git['a.txt'] });

const worker = new Worker(`
  const { parentPort, workerData } = require('node:worker_threads');
  parentPort.postMessage(require('treesum').hashGlobGit([], { cwd: workerData }));`,
  { eval: true, workerData: tree });
worker.on('message', (result) => {
  assert.deepEqual(sorted(result), sorted(git));
  import('treesum').then(async ({ glob, hashGlobGit }) => {
    assert.deepEqual(glob(['sub/*'], { cwd: tree }), [`${tree}/sub/b.bin`]);
    assert.deepEqual(hashGlobGit(['crlf.txt'], { cwd: tree }), { 'crlf.txt': git['crlf.txt'] });
    const promises = require('treesum/promises');
    assert.deepEqual(sorted(await promises.hashGlobGit([], { cwd: tree })), sorted(git));
    const esm = await import('treesum/promises');
    assert.deepEqual(await esm.hash(['a.txt'], { cwd: tree }), { 'a.txt': git['a.txt'] });
    console.log('    require, import, a worker thread and treesum/promises agree with git and xxhsum');
  });
});
worker.on('error', (error) => { throw error; });
EOF

cat > "$work/image.cjs" <<'EOF'
'use strict';
// The command as a project runs it (node_modules/.bin/treesum), caught while it waits for names on
// its standard input: the processes it started must include the package's native executable and
// no Node.js, whatever shim and launcher lie between. Then it must answer as git does.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const [tree, gitFile] = process.argv.slice(2);
const native = fs.realpathSync(path.join(path.dirname(require.resolve('treesum/package.json')),
  'prebuilds', `${process.platform}-${process.arch}`, 'treesum'));
const node = fs.realpathSync(process.execPath);

// The executable of each process in the tree below `root`, root included.
function images(root) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const found = [];
  for (const pid of parent.keys()) {
    let up = pid;
    while (up > 1 && up !== root) up = parent.get(up) || 0;
    if (up !== root) continue;
    try {
      found.push(fs.readlinkSync(`/proc/${pid}/exe`));
    } catch {}
  }
  return found;
}

const child = spawn('./node_modules/.bin/treesum', ['hash', '--cwd', tree, '-'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
let output = '';
child.stdout.on('data', (chunk) => { output += chunk; });
const deadline = Date.now() + 10000;
const poll = setInterval(() => {
  const seen = images(child.pid);
  if (!seen.includes(native) && Date.now() < deadline) return;
  clearInterval(poll);
  assert.ok(seen.includes(native), `no ${native} among ${seen.join(', ')}`);
  assert.ok(!seen.includes(node), `Node.js runs for the command: ${seen.join(', ')}`);
  child.stdin.end('a.txt\n');
}, 2);
child.on('close', (status) => {
  const line = fs.readFileSync(gitFile, 'utf8').split('\n').find((row) => row.endsWith('  a.txt'));
  assert.deepEqual([status, output], [0, `${line}\n`]);
  console.log(`    the command runs ${path.relative(process.cwd(), native)} itself, with no Node.js`);
});
EOF

# Inside the namespace: hide what a user's machine may lack, then install and check each way.
cat > "$work/hidden.sh" <<'EOF'
set -euo pipefail
work=$1 tarball=$2 tree=$3
hidden=()
for library in libre2 libcrypto libssl libxxhash; do
  for file in /usr/lib/*-linux-gnu/"$library".so* /lib/*-linux-gnu/"$library".so*; do
    [ -e "$file" ] && hidden+=("$(realpath "$file")")
  done
done
for tool in cc c++ gcc g++ cpp clang clang++ cmake ninja ld; do
  file=$(command -v "$tool" || true)
  [ -n "$file" ] && hidden+=("$(realpath "$file")")
done
mount --make-rprivate /
for file in $(printf '%s\n' "${hidden[@]}" | sort -u); do mount --bind /dev/null "$file"; done
if cmake --version > /dev/null 2>&1 || c++ --version > /dev/null 2>&1; then
  echo "the compilers and cmake are still usable inside the namespace" >&2
  exit 1
fi
echo "  hidden: $(printf '%s\n' "${hidden[@]}" | sort -u | xargs -n1 basename | tr '\n' ' ')"

# The checks see no global git configuration of the machine's own.
mkdir -p "$work/home"
check() (
  local project=$1
  [ ! -e "$project/node_modules/treesum/build" ] || { echo "a source build ran" >&2; exit 1; }
  cp "$work/check.cjs" "$work/image.cjs" "$project/"
  cd "$project"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  node check.cjs "$tree" "$work/expect-git" "$work/expect-xxh3"
  diff <(./node_modules/.bin/treesum hash-git --cwd "$tree") "$work/expect-git"
  diff <(./node_modules/.bin/treesum hash-xxh3 --cwd "$tree") "$work/expect-xxh3"
  echo "    the command line agrees with git and xxhsum"
  node image.cjs "$tree" "$work/expect-git"
)
install() {
  local name=$1
  shift
  local project="$work/$name"
  mkdir "$project"
  (cd "$project" && echo '{"name": "project", "private": true}' > package.json &&
    "$@" > "$work/$name.log" 2>&1) || { cat "$work/$name.log"; exit 1; }
  echo "  $name: installed"
  check "$project"
}
install npm npm install --no-audit --no-fund "$tarball"
install npm-ignore-scripts npm install --no-audit --no-fund --ignore-scripts "$tarball"
if npx --yes pnpm@10 --version > "$work/pnpm-version" 2>&1; then
  install pnpm npx --yes pnpm@10 add --store-dir "$work/pnpm-store" "$tarball"
else
  echo "  pnpm: not installable here, skipped: $(tail -n 1 "$work/pnpm-version")"
fi
EOF
unshare -m bash "$work/hidden.sh" "$work" "$tarball" "$tree"
echo "pack check passed"
