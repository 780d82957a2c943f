#!/usr/bin/env node
// npm's install step. Where a prebuilt binary matches this platform and loads in this Node, there
// is nothing to do and no compiler runs. Otherwise, or when asked with `--build-from-source`, the
// add-on is built from source, which fails with one clear message when something is missing.
'use strict';
const path = require('node:path');
const { buildFromSource, main } = require('./build.js');
const { problem } = require('../native.js');

// The prebuilt add-on is loaded only after the loader's own check (native.js).
function prebuiltLoads() {
  try {
    const file = require('node-gyp-build').path(path.join(__dirname, '..'));
    if (problem(file, { kind: 'library', prebuilt: true })) return false;
    require(file);
    return true;
  } catch {
    return false;
  }
}

const fromSource = /^(true|1)$/.test(process.env.npm_config_build_from_source || '');
if (fromSource || !prebuiltLoads()) {
  if (!fromSource) {
    process.stdout.write(
      `treesum: no prebuilt binary loads for ${process.platform}-${process.arch}; building from source\n`,
    );
  }
  main(buildFromSource);
}
