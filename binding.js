'use strict';
// Loads the add-on for the running process: the source build in build/ first, then the prebuilt
// binary in prebuilds/ that matches this platform, architecture and C library (chosen by
// node-gyp-build). An install makes a source build only when asked to (build from source) or when
// no prebuilt binary loads here, so a source build that exists is the one wanted; in a checkout it
// is also the one that holds the current source. Either that exists but fails its check or cannot
// be loaded gives way to the other; when neither loads, one error names each file and what is
// wrong with it.
//
// Each file is checked before it is loaded (native.js): a truncated or foreign file handed to
// the dynamic loader can kill the process instead of failing. bin/treesum.exe takes the command
// in the same order, after the same checks.
const path = require('node:path');
const { problem } = require('./native.js');

const root = __dirname;

function attempt(file, prebuilt) {
  const wrong = problem(file, { kind: 'library', prebuilt });
  if (wrong) return { file, wrong, missing: wrong === 'does not exist' };
  try {
    return { file, addon: require(file) };
  } catch (error) {
    return { file, wrong: `does not load: ${error.message.trim()}` };
  }
}

function load() {
  const build = attempt(path.join(root, 'build', 'treesum.node'), false);
  if (build.addon) return build;
  let prebuilt;
  try {
    prebuilt = attempt(require('node-gyp-build').path(root), true);
  } catch (error) {
    prebuilt = { wrong: error.message.trim(), missing: true };
  }
  if (prebuilt.addon) return prebuilt;
  const message =
    `treesum: no add-on loads for ${process.platform}-${process.arch}.\n` +
    `  prebuilt: ${prebuilt.file ? `${prebuilt.file} ${prebuilt.wrong}` : prebuilt.wrong}\n` +
    `  source build: ${build.file} ${build.wrong}` +
    (build.missing ? '; `npm rebuild treesum` builds it' : '');
  const code = build.missing && prebuilt.missing ? 'MODULE_NOT_FOUND' : 'ERR_DLOPEN_FAILED';
  throw Object.assign(new Error(message), { code });
}

module.exports = load();
