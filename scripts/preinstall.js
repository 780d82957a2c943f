#!/usr/bin/env node
// npm's preinstall step. On Windows, npm's and pnpm's shims run bin/treesum (a sh launcher whose
// first line they do not take for a "#!" line) as it is, and Windows takes the first of
// bin/treesum.exe and bin/treesum.cmd for it. Here the Windows executable, checked as the loader
// checks a binary (native.js), is put at bin/treesum.exe, so that the shims start it with no
// interpreter and no Node.js; without this step bin/treesum.cmd starts it through Node.js
// (bin/launcher.js). Elsewhere, and in a git checkout, this does nothing.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { problem } = require('../native.js');

const root = path.join(__dirname, '..');

// Puts the first sound one of the source build and the prebuilt executable (the loader's order)
// at bin/treesum.exe; returns what is wrong with each when neither is.
function placeWindowsCommand() {
  const candidates = [
    [path.join(root, 'build', 'treesum.exe'), false],
    [path.join(root, 'prebuilds', 'win32-x64', 'treesum.exe'), true],
  ];
  const wrong = [];
  for (const [file, prebuilt] of candidates) {
    const found = problem(file, { kind: 'executable', prebuilt });
    if (found) {
      wrong.push(`${file} ${found}`);
      continue;
    }
    const target = path.join(root, 'bin', 'treesum.exe');
    const temporary = `${target}.${process.pid}`;
    fs.copyFileSync(file, temporary);
    fs.renameSync(temporary, target);
    return [];
  }
  return wrong;
}

module.exports = { placeWindowsCommand };

if (require.main === module && process.platform === 'win32' && !fs.existsSync(path.join(root, '.git'))) {
  const wrong = placeWindowsCommand();
  // The add-on may still load; the command then says what is wrong when it is run.
  if (wrong.length > 0) process.stderr.write(`treesum: no treesum.exe for the command:\n  ${wrong.join('\n  ')}\n`);
}
