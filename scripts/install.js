#!/usr/bin/env node
// npm's install step. Where a prebuilt binary matches this platform and loads in this Node, there
// is nothing to do and no compiler runs. Otherwise, or when asked with `--build-from-source`, the
// add-on is built from source, which fails with one clear message when something is missing.
'use strict';
const path = require('node:path');
const { buildFromSource, main } = require('./build.js');

function prebuiltLoads() {
  try {
    require(require('node-gyp-build').path(path.join(__dirname, '..')));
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
