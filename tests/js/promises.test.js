'use strict';
// treesum/promises: the same results and errors as the synchronous functions, cancellation,
// many calls at once, and teardown with calls pending (in child processes).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageRoot = path.join(__dirname, '..', '..');
const sync = require(packageRoot);
const promises = require(path.join(packageRoot, 'promises.js'));

const kNames = ['hashGlobXxhash', 'hashGlobGit', 'hash', 'glob', 'stat'];

const { needsProc, posixOnly } = require('./platform');
const { tree } = require('./fixture')('promises');

// `count` files in nested directories: more than one batch of entries and one slice of work.
function bigTree(count) {
  const files = { '.gitignore': 'ignored/\n*.log\n' };
  for (let i = 0; i < count; i++) files[`d${i % 37}/e${i % 5}/f${i}.txt`] = `file ${i}\r\n`;
  for (let i = 0; i < 50; i++) files[`ignored/g${i}.txt`] = 'x';
  files['a.log'] = 'log';
  return tree(files);
}

// The threads of calls in flight: the work thread of each promise call and its walker threads,
// by the names the library gives them. A joined thread can stay listed for a moment after its
// join has returned, so this waits up to two seconds for the count to reach zero. Only Linux
// lists threads by name (/proc): elsewhere the count is null, and not checked.
const countsThreads = process.platform === 'linux';
const kCallThreads = `
  async function callThreads() {
    if (process.platform !== 'linux') return null;
    const count = () =>
      require('node:fs').readdirSync('/proc/self/task').filter((task) => {
        try {
          const name = require('node:fs').readFileSync('/proc/self/task/' + task + '/comm', 'utf8');
          return name.startsWith('treesum-call') || name.startsWith('treesum-walk');
        } catch {
          return false; // ended meanwhile
        }
      }).length;
    const start = Date.now();
    while (count() !== 0 && Date.now() - start < 2000) await new Promise((r) => setTimeout(r, 5));
    return count();
  }`;
const callThreads = new Function('require', `${kCallThreads}; return callThreads;`)(require);

// What a result is, property order aside: the prototype, every own property's descriptor, and
// for an array its elements in sorted order.
function shape(result) {
  if (result === null || typeof result !== 'object') return result;
  if (Array.isArray(result)) return { array: [...result].sort() };
  return {
    prototype: Object.getPrototypeOf(result),
    properties: Object.getOwnPropertyDescriptors(result),
  };
}

const big = bigTree(3000);
const small = tree({
  'a.txt': 'one\r\ntwo\r\n',
  ['__proto__']: 'not a prototype\n',
  'dir/b.js': 'b\n',
  'dir/c.test.js': 'c\n',
  '.ignore': 'dir/skip/\n',
  'dir/skip/d.js': 'd\n',
  'back\\slash': 's\n',
  empty: '',
});

test('every export resolves to what the synchronous form returns', async () => {
  const rows = [
    // [export, first argument, options]
    ['glob', ['**'], { cwd: big }],
    ['hashGlobXxhash', ['**'], { cwd: big }],
    ['hashGlobGit', ['**/*.txt', '!d1/**'], { cwd: big, concurrency: 3 }],
    ['hashGlobGit', ['**'], { cwd: big, gitignore: false }],
    ['glob', ['**', '!**/*.test.js'], { cwd: small }],
    ['hashGlobGit', ['**'], { cwd: small }],
    ['hashGlobXxhash', ['**'], { cwd: path.join(small, 'a.txt') }],
    ['hashGlobGit', ['**'], { cwd: path.join(small, 'missing') }],
    ['glob', [], { cwd: small }],
    ['hash', ['a.txt', './a.txt', '__proto__', 'missing', '', 'back\\slash', 'dir'], { cwd: small }],
    ['hash', [], { cwd: small }],
    ['stat', ['a.txt', '__proto__', 'missing', 'dir', path.join(small, 'empty')], { cwd: small }],
    ['stat', fs.readdirSync(path.join(big, 'd0', 'e0')).map((f) => `d0/e0/${f}`), { cwd: big }],
    ['hash', sync.glob(['**'], { cwd: big }), { cwd: '/' }],
  ];
  for (const [name, first, options] of rows) {
    const expected = sync[name](first, options);
    const actual = await promises[name](first, { ...options, signal: new AbortController().signal });
    const label = `${name} ${JSON.stringify(first).slice(0, 60)} ${JSON.stringify(options)}`;
    assert.deepStrictEqual(shape(actual), shape(expected), label);
  }
});

test('the functions are named like the synchronous ones, and ES modules import the same', async () => {
  assert.deepEqual(Object.keys(promises), [...kNames, 'isTreesumError']);
  const esm = await import('treesum/promises');
  assert.equal(esm.isTreesumError, promises.isTreesumError);
  for (const name of kNames) {
    assert.equal(promises[name].name, name);
    assert.equal(esm[name], promises[name]);
    assert.ok(promises[name](['x'], { cwd: small }) instanceof Promise);
  }
  assert.equal(esm.default, promises);
});

test('errors reject with the synchronous code and message; getters run in order, once', async () => {
  const circular = {};
  circular.self = circular;
  const rows = [
    ['glob', []],
    ['glob', [undefined, {}]],
    ['hashGlobGit', [[1]]],
    ['hashGlobXxhash', [['**'], { cwd: 5 }]],
    ['hash', [['a'], { gitignore: 0 }]],
    ['stat', [['a'], { concurrency: 256 }]],
    ['glob', [[circular]]],
    ['glob', [['[abc'], { cwd: small }]],
    ['hash', [['a\0b'], { cwd: small }]],
  ];
  for (const [name, args] of rows) {
    let expected;
    assert.throws(() => sync[name](...args), (error) => Boolean((expected = error)));
    await assert.rejects(promises[name](...args), (error) => {
      assert.equal(error.constructor, expected.constructor, name);
      assert.equal(error.code, expected.code, name);
      assert.equal(error.message, expected.message, name);
      assert.equal(promises.isTreesumError(error), sync.isTreesumError(expected), name);
      return true;
    });
  }

  const thrown = new Error('from a getter');
  const reads = [];
  const options = new Proxy(
    { cwd: small },
    {
      get(target, key) {
        reads.push(String(key));
        if (key === 'gitignore') throw thrown;
        return target[key];
      },
    },
  );
  await assert.rejects(promises.glob(['**'], options), (error) => error === thrown);
  assert.equal(promises.isTreesumError(thrown), false);
  assert.deepEqual(reads, ['cwd', 'gitignore']);
  reads.length = 0;
  const signal = new AbortController().signal;
  const logged = new Proxy({ cwd: small, signal }, { get: (t, k) => (reads.push(String(k)), t[k]) });
  await promises.glob(['**'], logged);
  assert.deepEqual(reads, ['cwd', 'gitignore', 'concurrency', 'followLinks', 'cache', 'signal']);

  await assert.rejects(promises.glob(['**'], { signal: {} }), (error) => {
    assert.ok(error instanceof TypeError);
    assert.equal(error.code, 'ERR_INVALID_ARG_TYPE');
    assert.equal(promises.isTreesumError(error), false);
    return true;
  });
});

function assertAbortError(error, reason) {
  assert.ok(error instanceof DOMException);
  assert.equal(error.name, 'AbortError');
  assert.equal(error.cause, reason);
  return true;
}

test('an aborted signal rejects with an AbortError and leaves no thread of the call behind', async () => {
  const reason = new Error('no longer needed');
  const done = AbortSignal.abort(reason);
  for (const name of kNames) {
    await assert.rejects(promises[name](['**'], { cwd: big, signal: done }), (e) => assertAbortError(e, reason));
  }

  for (const name of ['glob', 'hashGlobGit', 'hashGlobXxhash', 'hash', 'stat']) {
    for (const when of ['at once', 'after the first turn']) {
      const controller = new AbortController();
      const first = name === 'hash' || name === 'stat' ? sync.glob(['**'], { cwd: big }) : ['**'];
      const pending = promises[name](first, { cwd: name === 'hash' || name === 'stat' ? '/' : big, signal: controller.signal });
      if (when === 'at once') controller.abort(reason);
      else setImmediate(() => controller.abort(reason));
      await assert.rejects(pending, (e) => assertAbortError(e, reason));
      if (countsThreads) assert.equal(await callThreads(), 0, `${name}, aborted ${when}`);
    }
  }

  // Calls waiting for a thread behind others reject as soon as they are aborted, without
  // waiting for their turn; the calls ahead of them still resolve.
  // Eight ahead: as many as ever run at once on any machine, so that every call behind them
  // is still waiting when it is aborted.
  const ahead = Array.from({ length: 8 }, () => promises.hashGlobGit(['**'], { cwd: big }));
  const behind = new AbortController();
  const queued = Array.from({ length: 20 }, () => promises.hashGlobGit(['**'], { cwd: big, signal: behind.signal }));
  const aborted = Date.now();
  behind.abort(reason);
  const outcomes = await Promise.allSettled(queued);
  const waited = Date.now() - aborted;
  for (const outcome of outcomes) assertAbortError(outcome.reason, reason);
  const expectedBig = Object.keys(sync.hashGlobGit(['**'], { cwd: big })).length;
  for (const call of ahead) assert.equal(Object.keys(await call).length, expectedBig);
  assert.ok(waited < 1000, `the aborted calls took ${waited} ms to reject`);
  if (countsThreads) assert.equal(await callThreads(), 0, 'calls aborted while waiting');

  // Aborting after the call has settled changes nothing.
  const controller = new AbortController();
  const result = await promises.glob(['**'], { cwd: small, signal: controller.signal });
  controller.abort();
  assert.deepEqual(result.sort(), sync.glob(['**'], { cwd: small }).sort());
});

test('many calls at once all give the synchronous results, and a synchronous call still runs', async () => {
  const expected = shape(sync.hashGlobGit(['**'], { cwd: big }));
  const pending = Array.from({ length: 24 }, (_, i) =>
    i % 2 ? promises.hashGlobGit(['**'], { cwd: big }) : promises.glob(['**'], { cwd: big }),
  );
  assert.deepStrictEqual(shape(sync.hashGlobGit(['**'], { cwd: small })), shape(await promises.hashGlobGit(['**'], { cwd: small })));
  const results = await Promise.all(pending);
  const files = sync.glob(['**'], { cwd: big }).sort();
  results.forEach((result, i) => {
    if (i % 2) assert.deepStrictEqual(shape(result), expected, `call ${i}`);
    else assert.deepEqual([...result].sort(), files, `call ${i}`);
  });
});

// A call beyond the few in flight waits in a queue without a thread of its own: a thousand
// pending calls use at most twice the threads of one call (its work thread, its walkers and the
// pool), all resolving to the synchronous result. Threads are counted from /proc every
// millisecond while the calls run, in a child whose pool has four threads.
test('a thousand pending calls use at most twice the threads of one call', { skip: needsProc('threads') }, () => {
  const script = `
    const fs = require('node:fs');
    const p = require('./promises.js');
    const threads = () => Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    const before = threads();
    const most = async (calls, cwd) => {
      let peak = threads();
      const sampler = setInterval(() => { peak = Math.max(peak, threads()); }, 1);
      const results = await Promise.all(Array.from({ length: calls }, () => p.hashGlobGit(['**'], { cwd })));
      clearInterval(sampler);
      return { peak: peak - before, sizes: new Set(results.map((r) => Object.keys(r).length)) };
    };
    (async () => {
      // One call over the larger tree, whose walk lasts long enough to be seen whole.
      let one = 0;
      for (let i = 0; i < 5; i++) one = Math.max(one, (await most(1, process.env.BIG)).peak);
      const many = await most(1000, process.env.TREE);
      console.log(JSON.stringify({ one, many: many.peak, sizes: [...many.sizes] }));
    })();`;
  const run = spawnSync(process.execPath, ['-e', script], {
    cwd: packageRoot,
    encoding: 'utf8',
    timeout: 120_000,
    env: { ...process.env, TREE: small, BIG: big, TREESUM_NUM_THREADS: '4' },
  });
  assert.equal(run.status, 0, run.stderr);
  const { one, many, sizes } = JSON.parse(run.stdout);
  assert.deepEqual(sizes, [Object.keys(sync.hashGlobGit(['**'], { cwd: small })).length]);
  assert.ok(one >= 7, `one call: ${one} threads`);
  assert.ok(many <= 2 * one, `one call: ${one} threads; a thousand pending: ${many}`);
});

// A call keeps its place until its result is built, not only while its work runs: while the
// JavaScript thread is kept busy, no call starts beyond those that hold a place, so that the
// digests of calls done but not yet built cannot pile up in memory behind threads that go on to
// the next calls. The threads named for a call's work are watched through /proc while the
// thread is busy, in a child whose pool of four threads lets two calls run and four hold a
// place; a thread takes its own name once it runs, so each call's two walkers may be seen under
// its name too (and the pool's threads, which one call made first starts). The larger tree
// keeps a call's work long enough to be seen.
test('while the JavaScript thread is busy, no call starts beyond those holding a place', { skip: needsProc('threads') }, () => {
  const script = `
    const fs = require('node:fs');
    const p = require('./promises.js');
    const seen = new Set();
    const look = () => {
      for (const task of fs.readdirSync('/proc/self/task')) {
        try {
          if (fs.readFileSync('/proc/self/task/' + task + '/comm', 'utf8').startsWith('treesum-call')) seen.add(task);
        } catch {}
      }
    };
    p.hashGlobGit(['**'], { cwd: process.env.TREE }).then(() => {
      const calls = Array.from({ length: 40 }, () => p.hashGlobGit(['**'], { cwd: process.env.TREE }));
      const end = Date.now() + 1500;
      while (Date.now() < end) look();
      const busy = seen.size;
      return Promise.all(calls).then((results) => {
        console.log(JSON.stringify({ busy, sizes: [...new Set(results.map((r) => Object.keys(r).length))] }));
      });
    });`;
  const run = spawnSync(process.execPath, ['-e', script], {
    cwd: packageRoot,
    encoding: 'utf8',
    timeout: 60_000,
    env: { ...process.env, TREE: big, TREESUM_NUM_THREADS: '4' },
  });
  assert.equal(run.status, 0, run.stderr);
  const { busy, sizes } = JSON.parse(run.stdout);
  assert.deepEqual(sizes, [Object.keys(sync.hashGlobGit(['**'], { cwd: big })).length]);
  assert.ok(busy >= 1 && busy <= 4 * 3, `threads of calls started while busy: ${busy}`);
});

// Runs `script` in a fresh node (which inherits the sanitizer preload of the suite, if any).
function child(script) {
  const run = spawnSync(process.execPath, ['-e', script], {
    cwd: packageRoot,
    encoding: 'utf8',
    timeout: 60_000,
    env: { ...process.env, TREE: big },
  });
  assert.equal(run.signal, null, run.stderr);
  return run;
}

const kChildPrelude = `
  const p = require('./promises.js');
  ${kCallThreads}
`;

test('a worker terminated with calls pending ends cleanly and leaks no thread', () => {
  const run = child(`${kChildPrelude}
    const { Worker } = require('node:worker_threads');
    const code = \`
      const { parentPort } = require('node:worker_threads');
      const p = require(\${JSON.stringify(process.cwd() + '/promises.js')});
      for (let i = 0; i < 8; i++) {
        p.hashGlobGit(['**'], { cwd: process.env.TREE });
        p.glob(['**'], { cwd: process.env.TREE });
      }
      setImmediate(() => parentPort.postMessage('started'));\`;
    (async () => {
      for (let round = 0; round < 3; round++) {
        const worker = new Worker(code, { eval: true });
        await new Promise((resolve) => worker.once('message', resolve));
        await worker.terminate();
        const left = await callThreads();
        if (left !== null && left !== 0) throw new Error(left + ' threads of calls left');
      }
      console.log('ok');
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'ok');
});

// Under wine the exiting child, started with pipes for its output, now and then never ends
// (about one run in six; run alone with the console's output it ends every time): not yet
// explained, so that case waits for a Windows that runs it.
test('a process that exits with calls pending ends cleanly', {
  skip: process.platform === 'win32' && 'under wine it hangs now and then, not yet explained',
}, () => {
  const exiting = child(`${kChildPrelude}
    for (let i = 0; i < 8; i++) {
      p.hashGlobXxhash(['**'], { cwd: process.env.TREE });
      p.glob(['**'], { cwd: process.env.TREE });
    }
    setTimeout(() => process.exit(7), 2);`);
  assert.equal(exiting.status, 7, exiting.stderr);
  assert.equal(exiting.stderr, '');
});

test('a process that does not exit waits for its pending calls', () => {
  const waiting = child(`${kChildPrelude}
    p.hashGlobGit(['**'], { cwd: process.env.TREE }).then((r) => console.log(Object.keys(r).length));`);
  assert.equal(waiting.status, 0, waiting.stderr);
  assert.equal(Number(waiting.stdout), Object.keys(sync.hashGlobGit(['**'], { cwd: big })).length);
});

// Under a lowered limit of threads most of many calls at once cannot start their work thread:
// those reject, the rest resolve to the synchronous result. The limit counts every thread of
// a user, so the child runs as a user of its own (nobody), which needs root.
test('calls that cannot start a thread reject; the others resolve; nothing crashes', {
  skip: posixOnly('a limit of threads per user (ulimit -u) and the user nobody'),
}, (t) => {
  const asNobody = ['--reuid=nobody', '--regid=nogroup', '--clear-groups'];
  const canRead = spawnSync('setpriv', [...asNobody, process.execPath, '-e', `require(${JSON.stringify(packageRoot)})`]);
  if (process.getuid() !== 0 || canRead.status !== 0) {
    t.skip('needs root, and a package that the user nobody can read');
    return;
  }
  const script = `
    const fs = require('node:fs');
    const path = require('node:path');
    const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'treesum-threads-'));
    for (let i = 0; i < 200; i++) fs.writeFileSync(path.join(dir, 'f' + i), i + '\\n');
    const p = require('./promises.js');
    const expected = JSON.stringify(Object.entries(require('./index.js').hashGlobGit(['**'], { cwd: dir })).sort());
    const calls = Array.from({ length: 100 }, () =>
      p.hashGlobGit(['**'], { cwd: dir }).then(
        (r) => (JSON.stringify(Object.entries(r).sort()) === expected ? 'resolved' : 'wrong result'),
        (e) => e.code + ': ' + e.message,
      ),
    );
    Promise.all(calls).then((outcomes) => {
      fs.rmSync(dir, { recursive: true });
      const counts = {};
      for (const outcome of outcomes) counts[outcome] = (counts[outcome] || 0) + 1;
      console.log(JSON.stringify(counts));
    });`;
  // Whether a thread start fails depends on how the threads of the calls in flight overlap
  // (and on other processes of the user): a lower limit is tried until one does.
  const outcomes = [];
  for (const limit of [40, 32, 26, 22]) {
    const run = spawnSync('setpriv', [...asNobody, 'bash', '-c', `ulimit -u ${limit}; exec "$0" -e "$1"`, process.execPath, script], {
      cwd: packageRoot,
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(run.signal, null, run.stderr);
    assert.equal(run.status, 0, run.stderr);
    const counts = JSON.parse(run.stdout);
    outcomes.push(counts);
    const kinds = Object.keys(counts).sort();
    assert.ok(kinds.includes('resolved'), run.stdout);
    assert.deepEqual(kinds.filter((k) => k !== 'resolved' && k !== 'GenericFailure: Failed to start a thread'), [], run.stdout);
    if (kinds.length === 2) break;
  }
  assert.ok(outcomes.some((counts) => Object.keys(counts).length === 2), JSON.stringify(outcomes));
});
