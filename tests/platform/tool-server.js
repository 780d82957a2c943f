'use strict';
// Serves the tool requests of the JavaScript tests under wine (tests/js/tools.js) on Linux, until
// it is killed: node tests/platform/tool-server.js SPOOL WINEPREFIX. A request names git, touch,
// xxhsum or xargs (which runs git), its arguments, working directory and environment as the
// Windows test saw them; each Windows path among them (a drive letter, ":" and "\" or "/") is
// given as the Linux path of the same file, through the prefix's drive links. The response holds
// the status and both outputs.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const [spool, prefix] = process.argv.slice(2);
const kTools = new Set(['git', 'xxhsum', 'xargs', 'touch']);

const drives = new Map();
function unix(text) {
  const match = /^([A-Za-z]):([\\/].*)?$/s.exec(text);
  if (!match) return text;
  const letter = match[1].toLowerCase();
  if (!drives.has(letter)) drives.set(letter, fs.realpathSync(path.join(prefix, 'dosdevices', `${letter}:`)));
  return path.join(drives.get(letter), (match[2] ?? '').replace(/\\/g, '/'));
}

function answer(id, { status, stdout = Buffer.alloc(0), stderr = Buffer.alloc(0) }) {
  const response = path.join(spool, `${id}.response`);
  fs.writeFileSync(`${response}.tmp`, JSON.stringify({
    status, stdout: stdout.toString('base64'), stderr: stderr.toString('base64'),
  }));
  fs.renameSync(`${response}.tmp`, response);
}

function serve(id) {
  const file = path.join(spool, `${id}.request`);
  let request;
  try {
    request = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    pending.delete(id); // still being written: the next scan takes it
    return;
  }
  fs.rmSync(file);
  pending.delete(id);
  if (!kTools.has(request.tool)) {
    answer(id, { status: 127, stderr: Buffer.from(`no tool ${request.tool} is served\n`) });
    return;
  }
  const env = { ...process.env };
  for (const [key, value] of Object.entries(request.env)) env[key] = unix(value);
  const child = spawn(request.tool, request.args.map(unix), { cwd: unix(request.cwd), env });
  const out = [];
  const err = [];
  child.stdout.on('data', (data) => out.push(data));
  child.stderr.on('data', (data) => err.push(data));
  child.on('error', (error) => answer(id, { status: 127, stderr: Buffer.from(`${error.message}\n`) }));
  child.on('close', (status) => answer(id, { status, stdout: Buffer.concat(out), stderr: Buffer.concat(err) }));
  child.stdin.on('error', () => {});
  child.stdin.end(Buffer.from(request.input, 'base64'));
}

const pending = new Set();
function scan() {
  for (const name of fs.readdirSync(spool)) {
    if (!name.endsWith('.request')) continue;
    const id = name.slice(0, -'.request'.length);
    if (pending.has(id)) continue;
    pending.add(id);
    serve(id);
  }
}
fs.watch(spool, scan);
setInterval(scan, 100);
