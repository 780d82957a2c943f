'use strict';
// Loads the add-on for the running process: the prebuilt binary in prebuilds/ that matches this
// platform, architecture and C library first (chosen by node-gyp-build), then the source build in
// build/. A prebuilt binary that exists but cannot be loaded here (an older C library, say) gives
// way to the source build; when neither loads, the error names both.
const path = require('node:path');

const root = __dirname;

function load() {
  let prebuiltError;
  try {
    const file = require('node-gyp-build').path(root);
    return { file, addon: require(file) };
  } catch (error) {
    prebuiltError = error;
  }
  const file = path.join(root, 'build', 'treesum.node');
  try {
    return { file, addon: require(file) };
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    const message =
      `treesum: no add-on loads for ${process.platform}-${process.arch}.\n` +
      `  prebuilt: ${prebuiltError.message.trim()}\n` +
      `  source build: ${file} does not exist; \`npm rebuild treesum\` builds it`;
    throw Object.assign(new Error(message), { code: 'MODULE_NOT_FOUND' });
  }
}

module.exports = load();
