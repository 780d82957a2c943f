#!/usr/bin/env node
// npm's install step. Where a prebuilt binary matches this platform and loads in this Node, there
// is nothing to do and no compiler runs. Otherwise, or when asked with `--build-from-source`, the
// add-on is built from source, which fails with one clear message when something is missing.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { buildFromSource, main } = require('./build.js');
const { problem } = require('../native.js');

const root = path.join(__dirname, '..');

// The prebuilt add-on is loaded only after the loader's own check (native.js).
function prebuiltLoads() {
  try {
    const file = require('node-gyp-build').path(root);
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
    // A checkout carries no prebuilt binary: building is the normal course there, not a fallback.
    const checkout = fs.existsSync(path.join(root, '.git'));
    process.stdout.write(checkout
      ? 'treesum: building the add-on and the treesum command from source into build/\n'
      : `treesum: this package has no prebuilt binary for ${process.platform}-${process.arch} ` +
        'that loads here, so the add-on and the command are built from source into build/\n');
  }
  main(buildFromSource);
}
