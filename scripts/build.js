#!/usr/bin/env node
// Builds the add-on into build/treesum.node with CMake and Ninja. The Node-API headers come from
// the npm package node-api-headers; nothing else is downloaded.
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');
const includeDir = require('node-api-headers').include_dir;
const buildDir = process.env.TREESUM_BUILD_DIR || path.join(root, 'build');
const run = (args) => execFileSync('cmake', args, { cwd: root, stdio: 'inherit' });

run(['-S', root, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
     `-DNODE_API_INCLUDE_DIR=${includeDir}`]);
run(['--build', buildDir]);
