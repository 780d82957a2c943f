'use strict';
// Loads the add-on for the running process: the source build in build/ first, then the prebuilt
// binary in prebuilds/ that matches this platform, architecture and C library (chosen by
// node-gyp-build). An install makes a source build only when asked to (build from source) or when
// no prebuilt binary loads here, so a source build that exists is the one wanted; in a checkout it
// is also the one that holds the current source. Either that exists but cannot be loaded gives way
// to the other; when neither loads, the error names both.
const path = require('node:path');

const root = __dirname;

function load() {
  const file = path.join(root, 'build', 'treesum.node');
  let buildError;
  try {
    return { file, addon: require(file) };
  } catch (error) {
    buildError = error;
  }
  try {
    const prebuilt = require('node-gyp-build').path(root);
    return { file: prebuilt, addon: require(prebuilt) };
  } catch (prebuiltError) {
    if (buildError.code !== 'MODULE_NOT_FOUND') throw buildError;
    const message =
      `treesum: no add-on loads for ${process.platform}-${process.arch}.\n` +
      `  prebuilt: ${prebuiltError.message.trim()}\n` +
      `  source build: ${file} does not exist; \`npm rebuild treesum\` builds it`;
    throw Object.assign(new Error(message), { code: 'MODULE_NOT_FOUND' });
  }
}

module.exports = load();
