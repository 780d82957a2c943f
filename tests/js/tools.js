'use strict';
// The tools that the tests hold the library to (git, xxhsum, xargs) or make files with (touch),
// run as child processes. Under wine on Linux (scripts/test-win32.sh) no Windows build of them
// is installed, and a Windows program cannot wait for a Linux one (wine starts it without a
// process handle, on which Node.js's spawn aborts); there TREESUM_TOOL_SPOOL names a directory that a Linux process of that
// script serves (tests/platform/tool-server.js): each call is a request file there, answered
// with the tool run on Linux, the Windows paths in its arguments, working directory and
// environment given as the Linux paths of the same files.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const spool = process.env.TREESUM_TOOL_SPOOL;
// The environment a tool sees of the test's own: where git finds its configuration and
// repository.
const passed = (env) => Object.fromEntries(Object.entries(env)
  .filter(([key]) => /^(HOME|XDG_CONFIG_HOME|GIT_[A-Z_]+)$/.test(key)));
let requests = 0;
// Windows gives the pid of an ended process to a new one: the ids of requests differ by more.
const random = require('node:crypto').randomBytes(6).toString('hex');

function served(name, args, { cwd = process.cwd(), input, env = process.env }) {
  const id = `${process.pid}-${random}-${requests++}`;
  // Written in place (a rename under wine can fail with ENOMEM): the server takes a request once
  // it reads as whole JSON.
  fs.writeFileSync(path.join(spool, `${id}.request`), JSON.stringify({
    tool: name, args, cwd: path.resolve(cwd), env: passed(env),
    input: Buffer.from(input ?? '').toString('base64'),
  }));
  const response = path.join(spool, `${id}.response`);
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (const started = Date.now(); !fs.existsSync(response); Atomics.wait(pause, 0, 0, 5)) {
    if (Date.now() - started > 60_000) throw new Error(`${name} ${args.join(' ')}: no answer from ${spool}`);
  }
  const { status, stdout, stderr } = JSON.parse(fs.readFileSync(response, 'utf8'));
  fs.rmSync(response);
  return { status, stdout: Buffer.from(stdout, 'base64'), stderr: Buffer.from(stderr, 'base64') };
}

// As spawnSync: { status, stdout, stderr }, Buffers unless `encoding` is given.
function tool(name, args, options = {}) {
  const { encoding, ...rest } = options;
  const run = spool ? served(name, args, rest) : spawnSync(name, args, rest);
  if (run.error) throw run.error;
  return encoding ? { status: run.status, stdout: run.stdout.toString(encoding), stderr: run.stderr.toString(encoding) } : run;
}

// As execFileSync: standard output as a Buffer, and a throw naming the tool when it fails.
function toolOutput(name, args, options = {}) {
  const run = tool(name, args, options);
  if (run.status !== 0) throw new Error(`${name} ${args.join(' ')} exited with ${run.status}: ${run.stderr}`);
  return run.stdout;
}

module.exports = { tool, toolOutput };
