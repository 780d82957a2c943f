'use strict';
// treesum/promises: the five functions of treesum, returning Promises.
//
// Each call decodes its arguments at once, on the calling thread, exactly as the synchronous
// function does (so getters run there, in the same order, and argument errors are the same);
// then the walk and the hashing run on the library's own threads and the pool while the event
// loop goes on, and the result is built on this thread in short slices, one in each turn of the
// event loop: `glob`'s array and `stat`'s object as the entries arrive, the digest objects once
// every digest is in, as the synchronous functions build theirs.
// `options.signal` (an AbortSignal) cancels the call: the promise rejects with an AbortError
// once the call's threads have stopped, and no partial result is returned.
const native = require('./binding.js').addon.promises;

const kKinds = { glob: 0, hashGlobXxhash: 1, hashGlobGit: 2, hash: 3, stat: 4 };
const kWaiting = 0;
const kMore = 1;

function abortError(signal) {
  return new DOMException('The operation was aborted', { name: 'AbortError', cause: signal.reason });
}

// The signal of an options value, read once, after the other options.
function signalOf(options) {
  if (options === undefined || options === null) return undefined;
  const signal = options.signal;
  if (signal === undefined || signal instanceof AbortSignal) return signal;
  const error = new TypeError('The "options.signal" property must be an instance of AbortSignal');
  error.code = 'ERR_INVALID_ARG_TYPE';
  throw error;
}

function call(kind, texts, options) {
  return new Promise((resolve, reject) => {
    // A throw here (a bad argument, the caller's own getter) rejects with that very value.
    const task = native.start(texts, options, kind);
    const signal = signalOf(options);
    if (signal !== undefined && signal.aborted) {
      reject(abortError(signal));
      return;
    }
    let settled = false;
    let scheduled = false;
    const onAbort = () => native.cancel(task);
    const settle = (outcome, value) => {
      settled = true;
      if (signal !== undefined) signal.removeEventListener('abort', onAbort);
      outcome(value);
    };
    const pump = () => {
      scheduled = false;
      if (settled) return;
      let state;
      try {
        state = native.step(task);
      } catch (error) {
        settle(reject, signal !== undefined && signal.aborted ? abortError(signal) : error);
        return;
      }
      if (state === kWaiting) return;
      if (state === kMore) {
        scheduled = true;
        setImmediate(pump);
      } else if (signal !== undefined && signal.aborted) {
        settle(reject, abortError(signal));
      } else {
        settle(resolve, native.finish(task));
      }
    };
    // A wake comes in the poll phase; the step it asks for waits for the check phase, like the
    // steps after it, so that at most one step runs in each turn of the event loop and the
    // timers and I/O callbacks of the turn come between two steps.
    native.run(task, () => {
      if (!scheduled) {
        scheduled = true;
        setImmediate(pump);
      }
    });
    if (signal !== undefined) signal.addEventListener('abort', onAbort, { once: true });
  });
}

module.exports.hashGlobXxhash = function hashGlobXxhash(patterns, options) {
  return call(kKinds.hashGlobXxhash, patterns, options);
};
module.exports.hashGlobGit = function hashGlobGit(patterns, options) {
  return call(kKinds.hashGlobGit, patterns, options);
};
module.exports.hash = function hash(files, options) {
  return call(kKinds.hash, files, options);
};
module.exports.glob = function glob(patterns, options) {
  return call(kKinds.glob, patterns, options);
};
module.exports.stat = function stat(files, options) {
  return call(kKinds.stat, files, options);
};
// The same guard as treesum's: a rejection of these functions is one of its errors just when a
// throw of the synchronous ones would be.
module.exports.isTreesumError = require('./binding.js').addon.isTreesumError;
