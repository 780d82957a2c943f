#!/usr/bin/env node
// Builds a deterministic fixture tree for the discovery and hashing benchmarks.
//
//   node bench/make_tree.js DIR [--shape monorepo|flat|big-ignore|deep] [--files N]
//                               [--seed S] [--max-size BYTES] [--lines L] [--depth D] [--no-git]
//
// Shapes:
//   monorepo    (default) about N files (100,000) in about N/12.5 directories, depth up to 10,
//               a repository at the top, a root .gitignore and about one nested .gitignore per
//               2,000 files; about 30% of the files lie below ignored directories
//               (node_modules/, dist/, coverage/, .cache/).
//   flat        N files (1,000,000) in one directory.
//   big-ignore  N files (20,000) below a .gitignore of L lines (100,003).
//   deep        a chain of D nested directories (2,000), one file in each; the deepest paths
//               are far longer than PATH_MAX.
// The same arguments always give the same tree. DIR must not exist yet. Prints a JSON summary.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function parseArgs(argv) {
  const args = { shape: 'monorepo', seed: 1, maxSize: 2048, git: true };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--shape') args.shape = value();
    else if (a === '--files') args.files = Number(value());
    else if (a === '--seed') args.seed = Number(value());
    else if (a === '--max-size') args.maxSize = Number(value());
    else if (a === '--lines') args.lines = Number(value());
    else if (a === '--depth') args.depth = Number(value());
    else if (a === '--no-git') args.git = false;
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else rest.push(a);
  }
  if (rest.length !== 1) throw new Error('usage: make_tree.js DIR [options]');
  args.dir = path.resolve(rest[0]);
  return args;
}

// mulberry32: small, fast and the same on every platform.
function makeRandom(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  next.pick = (list) => list[Math.floor(next() * list.length)];
  return next;
}

const WORDS = ['alpha', 'beta', 'core', 'util', 'view', 'model', 'store', 'api', 'render',
  'parse', 'index', 'main', 'types', 'hooks', 'server', 'client', 'shared', 'config', 'route',
  'event', 'cache', 'query', 'table', 'form', 'button', 'layout', 'theme', 'icon', 'auth', 'log'];
const SOURCE_EXT = ['.ts', '.ts', '.ts', '.tsx', '.js', '.json', '.css', '.md', '.test.ts'];
const BUILT_EXT = ['.js', '.js', '.d.ts', '.js.map', '.css'];

class Writer {
  constructor(rand, maxSize) {
    this.rand = rand;
    this.maxSize = maxSize;
    this.files = 0;
    this.dirs = 0;
    this.ignoredFiles = 0;
    this.line = 'export const value = 42; // some ordinary source text for the digests\n';
  }
  mkdir(dir) {
    fs.mkdirSync(dir);
    this.dirs++;
  }
  file(file, ignored) {
    const size = this.maxSize > 0 ? this.rand.int(0, this.maxSize) : 0;
    let text = '';
    while (text.length < size) text += this.line;
    // A CRLF file now and then, so digests see both line endings.
    if (this.rand() < 0.05) text = text.replace(/\n/g, '\r\n');
    fs.writeFileSync(file, text.slice(0, size));
    this.files++;
    if (ignored) this.ignoredFiles++;
  }
  name(ext) {
    return `${this.rand.pick(WORDS)}-${this.rand.int(0, 99999).toString(36)}${ext}`;
  }
}

// A source subtree of about `budget` files, 14 to 26 files a directory, 1 to 3 subdirectories,
// no deeper than `depthLeft` levels.
function sourceTree(w, dir, budget, depthLeft, ignored) {
  const here = Math.min(budget, w.rand.int(14, 26));
  const used = new Set();
  for (let i = 0; i < here; i++) {
    let name;
    do name = w.name(ignored ? w.rand.pick(BUILT_EXT) : w.rand.pick(SOURCE_EXT));
    while (used.has(name));
    used.add(name);
    w.file(path.join(dir, name), ignored);
  }
  let left = budget - here;
  if (left <= 0 || depthLeft <= 0) return budget - left;
  const subdirs = Math.min(left, w.rand.int(1, 3));
  let made = here;
  for (let s = 0; s < subdirs; s++) {
    const share = s === subdirs - 1 ? left : Math.max(1, Math.floor(left / (subdirs - s)));
    let sub;
    do sub = `${w.rand.pick(WORDS)}${s}`;
    while (used.has(sub));
    used.add(sub);
    w.mkdir(path.join(dir, sub));
    const got = sourceTree(w, path.join(dir, sub), share, depthLeft - 1, ignored);
    made += got;
    left -= got;
  }
  return made;
}

function gitInit(dir) {
  execFileSync('git', ['init', '-q', dir], { stdio: 'ignore' });
}

function monorepo(args, w) {
  const total = args.files ?? 100000;
  const root = args.dir;
  w.mkdir(root);
  if (args.git) gitInit(root);
  fs.writeFileSync(path.join(root, '.gitignore'),
      'node_modules/\ndist/\ncoverage/\n.cache/\n*.log\n!keep.log\n');
  fs.writeFileSync(path.join(root, 'package.json'), '{"private": true}\n');
  w.mkdir(path.join(root, 'packages'));
  const packages = Math.max(1, Math.round(total / 700));
  const nestedEvery = Math.max(1, Math.round(packages / Math.max(1, Math.round(total / 2000))));
  const perPackage = Math.floor(total / packages);
  for (let p = 0; p < packages; p++) {
    const pkg = path.join(root, 'packages', `pkg-${String(p).padStart(4, '0')}`);
    w.mkdir(pkg);
    w.file(path.join(pkg, 'package.json'), false);
    const budget = p === packages - 1 ? total - w.files : perPackage;
    const ignoredBudget = Math.round(budget * 0.3);
    let sourceBudget = budget - ignoredBudget - 1;
    if (p % nestedEvery === 0) {
      // The nested .gitignore files ignore some of what this package holds.
      fs.writeFileSync(path.join(pkg, '.gitignore'), '*.tmp\ngenerated/\n/local.json\n');
      w.file(path.join(pkg, 'local.json'), true);
      w.file(path.join(pkg, 'scratch.tmp'), true);
      w.mkdir(path.join(pkg, 'generated'));
      w.file(path.join(pkg, 'generated', 'schema.ts'), true);
      sourceBudget -= 3;
    }
    w.mkdir(path.join(pkg, 'src'));
    sourceTree(w, path.join(pkg, 'src'), Math.max(1, sourceBudget), 7, false);
    // Below the ignored directories: dependencies and build output.
    let left = ignoredBudget;
    const nm = path.join(pkg, 'node_modules');
    w.mkdir(nm);
    while (left > ignoredBudget / 3) {
      const dep = path.join(nm, `${w.rand.pick(WORDS)}-${w.rand.int(0, 1e6).toString(36)}`);
      if (fs.existsSync(dep)) continue;
      w.mkdir(dep);
      w.file(path.join(dep, 'package.json'), true);
      w.mkdir(path.join(dep, 'lib'));
      left -= 1 + sourceTree(w, path.join(dep, 'lib'), Math.min(left, w.rand.int(10, 60)), 2, true);
    }
    const dist = path.join(pkg, w.rand() < 0.8 ? 'dist' : 'coverage');
    w.mkdir(dist);
    sourceTree(w, dist, Math.max(1, left), 2, true);
  }
}

function flat(args, w) {
  const total = args.files ?? 1000000;
  w.mkdir(args.dir);
  if (args.git) gitInit(args.dir);
  for (let i = 0; i < total; i++) {
    fs.writeFileSync(path.join(args.dir, `file-${i}.txt`), '');
    w.files++;
  }
}

function bigIgnore(args, w) {
  const total = args.files ?? 20000;
  const lines = args.lines ?? 100003;
  w.mkdir(args.dir);
  if (args.git) gitInit(args.dir);
  // 20 files a directory in 20-directory groups: names the ignore lines can refer to.
  const names = [];
  for (let i = 0; i < total; i++) {
    const group = `group-${Math.floor(i / 400)}`;
    const sub = `dir-${Math.floor(i / 20)}`;
    if (i % 400 === 0) w.mkdir(path.join(args.dir, group));
    if (i % 20 === 0) w.mkdir(path.join(args.dir, group, sub));
    const name = `file-${i}.${w.rand.pick(['js', 'ts', 'txt', 'log'])}`;
    names.push([group, sub, name]);
    w.file(path.join(args.dir, group, sub, name), false);
  }
  // Every ordinary line form: names, extensions, directories, anchored paths, "**", negation.
  // Most lines name nothing that exists, as in a generated ignore list.
  const out = [];
  for (let i = 0; out.length < lines - 3; i++) {
    const [group, sub, name] = names[w.rand.int(0, names.length - 1)];
    switch (i % 6) {
      case 0: out.push(w.rand() < 0.2 ? name : `missing-${i}.js`); break;
      case 1: out.push(`*.ext${i}`); break;
      case 2: out.push(w.rand() < 0.05 ? `${sub}/` : `nodir-${i}/`); break;
      case 3: out.push(w.rand() < 0.2 ? `/${group}/${sub}/${name}` : `/${group}/none-${i}`); break;
      case 4: out.push(`${group}/**/gone-${i}`); break;
      default: out.push(`!kept-${i}.txt`); break;
    }
  }
  out.push('*.log', 'build/', '!file-1.log');
  fs.writeFileSync(path.join(args.dir, '.gitignore'), out.join('\n') + '\n');
}

function deep(args, w) {
  const depth = args.depth ?? 2000;
  w.mkdir(args.dir);
  if (args.git) gitInit(args.dir);
  // Paths beyond PATH_MAX cannot be named in one call: walk down with relative names.
  const start = process.cwd();
  process.chdir(args.dir);
  try {
    for (let i = 0; i < depth; i++) {
      const name = `level-${String(i).padStart(4, '0')}`;
      fs.mkdirSync(name);
      w.dirs++;
      process.chdir(name);
      fs.writeFileSync('file.txt', `${i}\n`);
      w.files++;
    }
  } finally {
    process.chdir(start);
  }
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (fs.existsSync(args.dir)) throw new Error(`${args.dir} exists already`);
  const w = new Writer(makeRandom(args.seed), args.shape === 'monorepo' ? args.maxSize : 0);
  const shapes = { monorepo, flat, 'big-ignore': bigIgnore, deep };
  const make = shapes[args.shape];
  if (!make) throw new Error(`unknown shape ${args.shape}`);
  make(args, w);
  process.stdout.write(JSON.stringify({
    dir: args.dir, shape: args.shape, files: w.files, dirs: w.dirs, ignoredFiles: w.ignoredFiles,
  }) + '\n');
}

try {
  main();
} catch (error) {
  process.stderr.write(`make_tree: ${error.message}\n`);
  process.exit(1);
}
