'use strict';
// The call boundary: exports, argument decoding and its messages, option resolution, errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Worker } = require('node:worker_threads');

const packageRoot = path.join(__dirname, '..', '..');
const treesum = require(packageRoot);
const { hash, glob, isTreesumError, stat } = treesum;
const { tree } = require('./fixture')('boundary');

const kNames = ['hashGlobXxhash', 'hashGlobGit', 'hash', 'glob', 'stat'];
const text = ' into a UTF-8 string';
const u8 = ' into an unsigned 8-bit integer';

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a throw');
}

test('exports are the five functions, named by their keys, in table order, and the guard', () => {
  assert.deepEqual(Object.keys(treesum), [...kNames, 'isTreesumError']);
  for (const name of [...kNames, 'isTreesumError']) {
    assert.equal(typeof treesum[name], 'function');
    assert.equal(treesum[name].name, name);
  }
  const binding = require(require(path.join(packageRoot, 'binding.js')).file);
  assert.deepEqual(Object.keys(binding), kNames);
  for (const name of kNames) assert.equal(treesum[name], binding[name]);
});

test('ES modules import the functions by name', async () => {
  const module = await import(pathToFileURL(path.join(packageRoot, 'index.js')).href);
  assert.equal(module.glob, glob);
  assert.equal(module.default.stat, stat);
});

test('workers loading the module while the main thread does all get the five functions', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    const t = require(${JSON.stringify(packageRoot)});
    parentPort.postMessage(Object.keys(t).map((k) => [k, typeof t[k], t[k].name]));`;
  const workers = Array.from({ length: 4 }, () => new Worker(code, { eval: true }));
  const results = workers.map(
    (worker) =>
      new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      }),
  );
  delete require.cache[require.resolve(packageRoot)];
  const names = [...kNames, 'isTreesumError'];
  assert.deepEqual(Object.keys(require(packageRoot)), names);
  for (const keys of await Promise.all(results)) {
    assert.deepEqual(keys, names.map((k) => [k, 'function', k]));
  }
  await Promise.all(workers.map((w) => w.terminate()));
});

test('argument errors give the exact code and message', () => {
  const fn = [() => 1][0];
  function named() {}
  const rows = [
    // [description, call, code, message]
    ['no arguments', () => glob(), 'InvalidArg', 'Given napi value is not an array'],
    ['a string list', () => stat('a'), 'InvalidArg', 'Given napi value is not an array'],
    ['a typed array', () => hash(new Uint8Array(2)), 'InvalidArg', 'Given napi value is not an array'],
    ['an array-like', () => hash({ length: 0 }), 'InvalidArg', 'Given napi value is not an array'],
    ['a number element', () => stat([1]), 'StringExpected', 'Failed to convert JavaScript value `Number 1 `' + text],
    ['a later bad element', () => stat(['a', true]), 'StringExpected', 'Failed to convert JavaScript value `Boolean true `' + text],
    ['a bigint element', () => stat([10n]), 'StringExpected', 'Failed to convert JavaScript value `BigInt 10 `' + text],
    ['a hole', () => stat([, 'a']), 'StringExpected', 'Failed to convert JavaScript value `Undefined`' + text],
    ['holes up to the longest length', () => stat(new Array(2 ** 32 - 1)), 'StringExpected', 'Failed to convert JavaScript value `Undefined`' + text],
    ['a null element', () => stat([null]), 'StringExpected', 'Failed to convert JavaScript value `Null`' + text],
    ['an object element', () => stat([{ a: [1, 'b'] }]), 'StringExpected', 'Failed to convert JavaScript value `Object {"a":[1,"b"]}`' + text],
    ['an array element', () => stat([[]]), 'StringExpected', 'Failed to convert JavaScript value `Object []`' + text],
    ['a String object', () => stat([new String('a')]), 'StringExpected', 'Failed to convert JavaScript value `Object "a"`' + text],
    ['a named function', () => stat([named]), 'StringExpected', 'Failed to convert JavaScript value `function named(..) `' + text],
    ['an anonymous function', () => stat([fn]), 'StringExpected', 'Failed to convert JavaScript value `function anonymous(..) `' + text],
    ['a symbol', () => stat([Symbol('s')]), 'StringExpected', 'Failed to convert JavaScript value `Symbol`' + text],
    ['cwd null', () => stat([], { cwd: null }), 'StringExpected', 'Failed to convert JavaScript value `Null`' + text + ' on PartialHashGlobOptions.cwd'],
    ['cwd 5', () => stat([], { cwd: 5 }), 'StringExpected', 'Failed to convert JavaScript value `Number 5 `' + text + ' on PartialHashGlobOptions.cwd'],
    ['gitignore 0', () => stat([], { gitignore: 0 }), 'BooleanExpected', 'Failed to convert napi value into a boolean on PartialHashGlobOptions.gitignore'],
    ['gitignore null', () => stat([], { gitignore: null }), 'BooleanExpected', 'Failed to convert napi value into a boolean on PartialHashGlobOptions.gitignore'],
    ['followLinks a string', () => hash([], { followLinks: 'no' }), 'BooleanExpected', 'Failed to convert napi value into a boolean on PartialHashGlobOptions.followLinks'],
    ['concurrency a string', () => stat([], { concurrency: '2' }), 'NumberExpected', 'Failed to convert napi value String' + u8 + ' on PartialHashGlobOptions.concurrency'],
    ['concurrency null', () => stat([], { concurrency: null }), 'NumberExpected', 'Failed to convert napi value Null' + u8 + ' on PartialHashGlobOptions.concurrency'],
    ['concurrency 256', () => stat([], { concurrency: 256 }), 'GenericFailure', 'Failed to convert u32 to u8 on PartialHashGlobOptions.concurrency'],
    ['concurrency -1', () => stat([], { concurrency: -1 }), 'GenericFailure', 'Failed to convert u32 to u8 on PartialHashGlobOptions.concurrency'],
    ['the first bad field wins', () => stat([], { cwd: 5, gitignore: 'x' }), 'StringExpected', 'Failed to convert JavaScript value `Number 5 `' + text + ' on PartialHashGlobOptions.cwd'],
    ['a bad element before bad options', () => stat([1], { cwd: 5 }), 'StringExpected', 'Failed to convert JavaScript value `Number 1 `' + text],
    ['options through the prototype chain', () => stat([], Object.create({ gitignore: 1 })), 'BooleanExpected', 'Failed to convert napi value into a boolean on PartialHashGlobOptions.gitignore'],
  ];
  for (const [description, call, code, message] of rows) {
    const error = thrown(call);
    assert.ok(error instanceof Error, description);
    assert.equal(error.code, code, description);
    assert.equal(error.message, message, description);
  }
});

test('every export decodes its arguments the same way', () => {
  for (const name of kNames) {
    const error = thrown(() => treesum[name]([], { concurrency: 300 }));
    assert.equal(error.code, 'GenericFailure', name);
    assert.equal(error.message, 'Failed to convert u32 to u8 on PartialHashGlobOptions.concurrency');
  }
});

test('isTreesumError is true for the library\'s own errors only, which it leaves as they are', () => {
  const own = [thrown(() => glob(['[abc'])), thrown(() => stat([], { concurrency: 300 })), thrown(() => hash())];
  for (const error of own) {
    assert.equal(isTreesumError(error), true, error.message);
    assert.deepEqual(Object.getOwnPropertyNames(error).sort(), ['code', 'message', 'stack']);
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
  }
  // A caller's exception passed on unchanged is not one, whatever it looks like.
  const lookalike = Object.assign(new Error(own[0].message), { code: own[0].code });
  const passedOn = thrown(() => glob([], Object.defineProperty({}, 'cwd', { get() { throw lookalike; } })));
  assert.equal(passedOn, lookalike);
  for (const value of [lookalike, new TypeError('x'), { code: 'InvalidArg' }, 'InvalidArg', null, undefined]) {
    assert.equal(isTreesumError(value), false, String(value));
  }
  assert.equal(isTreesumError(), false);
});

test('exceptions thrown by JavaScript during decoding reach the caller unchanged', () => {
  const boom = new RangeError('boom');
  const getter = { get() { throw boom; } };
  const list = [];
  Object.defineProperty(list, 0, getter);
  assert.equal(thrown(() => stat(list)), boom);
  for (const field of ['cwd', 'gitignore', 'concurrency', 'followLinks', 'cache']) {
    assert.equal(thrown(() => stat([], Object.defineProperty({}, field, getter))), boom, field);
  }
  const circular = {};
  circular.self = circular;
  const error = thrown(() => stat([circular]));
  assert.ok(error instanceof TypeError);
  assert.match(error.message, /circular/);
  const toJSON = { toJSON() { throw boom; } };
  assert.equal(thrown(() => stat([toJSON])), boom);
  // A bad first argument means the options are never read.
  let read = false;
  const watched = Object.defineProperty({}, 'cwd', { get() { read = true; return '.'; } });
  assert.equal(thrown(() => stat(5, watched)).code, 'InvalidArg');
  assert.equal(read, false);
});

test('options resolve to their defaults and are read as given', (t) => {
  const dir = tree({ 'a.txt': 'a' });
  const original = process.cwd();
  process.chdir(dir);
  t.after(() => process.chdir(original));
  // stat keys paths relative to the resolved cwd, which makes the resolution visible.
  const keys = (options) => Object.keys(stat([path.join(dir, 'a.txt')], options));
  for (const options of [undefined, null, {}, { cwd: undefined, gitignore: undefined, concurrency: undefined }, 5, 'str', true]) {
    assert.deepEqual(keys(options), ['a.txt'], String(options));
  }
  assert.deepEqual(Object.keys(stat([path.join(dir, 'a.txt')])), ['a.txt']);
  assert.deepEqual(keys(Object.create({ cwd: dir })), ['a.txt']);
  assert.deepEqual(keys({ cwd: path.dirname(dir) }), [path.basename(dir) + '/a.txt']);
  // cwd is read at every call, not once.
  process.chdir(path.dirname(dir));
  assert.deepEqual(keys(undefined), [path.basename(dir) + '/a.txt']);
  process.chdir(dir);
  // A relative cwd stays relative; an empty one stays empty.
  assert.deepEqual(Object.keys(stat(['a.txt'], { cwd: '' })), ['a.txt']);
  assert.deepEqual(Object.keys(stat(['a.txt'], { cwd: '.' })), ['a.txt']);
  for (const concurrency of [0, 2.9, 255, 4294967298, NaN, Infinity]) {
    assert.deepEqual(stat([], { concurrency }), {}, String(concurrency));
  }
  assert.deepEqual(stat([], { gitignore: false }), {});
});

test('this and arguments after the second are ignored', () => {
  assert.deepEqual(stat.call({ cwd: 'x' }, []), {});
  assert.deepEqual(stat([], undefined, 'extra', 1), {});
  const holder = { stat };
  assert.deepEqual(holder.stat([], null), {});
});

test('an empty list gives an empty result; duplicates stay', () => {
  assert.deepEqual(hash([]), {});
  assert.deepEqual(stat([]), {});
  const result = stat([__filename, __filename]);
  assert.equal(Object.keys(result).length, 1);
});

test('every result key becomes an own property, __proto__ included', () => {
  const dir = tree({ ['__proto__']: 'p' });
  for (const result of [hash(['__proto__', 'constructor'], { cwd: dir }), stat(['__proto__'], { cwd: dir })]) {
    assert.equal(Object.getPrototypeOf(result), Object.prototype);
    assert.ok(Object.hasOwn(result, '__proto__'));
    const descriptor = Object.getOwnPropertyDescriptor(result, '__proto__');
    assert.equal(descriptor.enumerable && descriptor.writable && descriptor.configurable, true);
  }
  const digests = hash(['__proto__', 'constructor'], { cwd: dir });
  assert.match(digests['__proto__'], /^[0-9a-f]{40}$/);
  assert.equal(digests.constructor, null);
  // A null value under __proto__ must not replace the prototype either.
  const missing = hash(['__proto__'], { cwd: path.join(dir, 'nowhere') });
  assert.equal(Object.getPrototypeOf(missing), Object.prototype);
  assert.equal(missing['__proto__'], null);
});

// The digest object is built from its packed form; the same entries defined one by one through
// Node-API are what it must equal: the same own keys in the same order, the same descriptors,
// Object.prototype, whatever the names.
test('the packed digest object equals the one Node-API definitions build, for odd names', () => {
  const { digestObjects } = require(require(path.join(packageRoot, 'binding.js')).file);
  const names = [
    '__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf', '__defineSetter__',
    'then', 'length', 'prototype', '0', '7', '42', '4294967294', '4294967295', '-1', '01', '1.5',
    '1e3', 'NaN', '', ' ', 'a/b', 'caf\u00e9', '\u{1F600}', '\uFFFD', '\u0130', 'x'.repeat(300),
  ];
  // Past one slice of the packed form, with the odd names again at its edges, and a key given
  // twice (its first place, its last value).
  const many = Array.from({ length: 5000 }, (_, i) => `k${i}`);
  many.splice(2047, 0, ...names);
  many.push('k5', '__proto__');
  const git = (i) => (i % 7 === 3 ? null : i.toString(16).padStart(40, '0'));
  const xxh3 = (i) => (i % 5 === 1 ? null : BigInt(i) * 0x9e3779b97f4a7c15n % (1n << 64n));
  const wrong = [];
  for (const [label, keys] of [['odd names', names], ['several slices', many]]) {
    for (const [kind, digest] of [['git', git], ['xxh3', xxh3]]) {
      const digests = keys.map((_, i) => digest(i));
      const defined = digestObjects.build(digestObjects.pack(keys, digests), 'defined');
      for (const way of ['sliced', 'tenured']) {
        const packed = digestObjects.build(digestObjects.pack(keys, digests), way);
        const row = `${label}, ${kind}, ${way}`;
        if (Object.getPrototypeOf(packed) !== Object.prototype) wrong.push(`${row}: prototype`);
        const own = Reflect.ownKeys(packed);
        if (JSON.stringify(own) !== JSON.stringify(Reflect.ownKeys(defined))) wrong.push(`${row}: keys`);
        for (const key of own) {
          const a = Object.getOwnPropertyDescriptor(packed, key);
          const b = Object.getOwnPropertyDescriptor(defined, key);
          if (!b || a.value !== b.value || a.writable !== b.writable || a.enumerable !== b.enumerable ||
              a.configurable !== b.configurable || a.value !== (digests[keys.lastIndexOf(key)] ?? null)) {
            wrong.push(`${row}: ${JSON.stringify(key)}`);
          }
        }
      }
    }
  }
  assert.deepEqual(wrong, []);
  for (const way of ['sliced', 'tenured', 'defined']) {
    const error = thrown(() => digestObjects.build(digestObjects.pack(['a', 'b\0c'], [null, null]), way));
    assert.equal(error.message, 'nul byte found in provided data at position: 1');
  }
});

test('a setter on Object.prototype does not swallow result fields', (t) => {
  let caught = 0;
  for (const name of ['mtime', 'size', 'a.txt']) {
    Object.defineProperty(Object.prototype, name, { set() { caught++; }, configurable: true });
  }
  t.after(() => {
    for (const name of ['mtime', 'size', 'a.txt']) delete Object.prototype[name];
  });
  const result = stat([__filename], { cwd: __dirname });
  const record = result[path.basename(__filename)];
  assert.ok(Object.hasOwn(record, 'mtime') && Object.hasOwn(record, 'size'));
  assert.equal(typeof record.mtime, 'bigint');
  assert.deepEqual(Object.keys(record), ['mtime', 'size']);
  assert.equal(caught, 0);
});

test('a key holding a NUL byte fails the whole call', () => {
  const error = thrown(() => hash(['abc\0'], { cwd: '/nonexistent-treesum' }));
  assert.equal(error.code, 'GenericFailure');
  assert.equal(error.message, 'nul byte found in provided data at position: 3');
});

test('the add-on exports only its module entry and leaves no OpenSSL symbol to the host', (t) => {
  const { spawnSync } = require('node:child_process');
  // The add-on under test: the prebuilt binary when the loader takes one, else the source build.
  const addon = require(path.join(packageRoot, 'binding.js')).file;
  const nm = (flag) => spawnSync('nm', ['-D', flag, addon], { encoding: 'utf8' });
  const defined = nm('--defined-only');
  if (defined.error) return t.skip('nm is not installed');
  const names = (run) => run.stdout.trim().split('\n').map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(names(defined), ['napi_register_module_v1']);
  // libcrypto is linked in and hidden: none of its names may be resolved from node's own copy.
  const openssl = names(nm('--undefined-only')).filter((n) => /^(EVP_|SHA1|OPENSSL_|CRYPTO_|ERR_)/.test(n));
  assert.deepEqual(openssl, []);
});
