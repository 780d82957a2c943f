#!/usr/bin/env node
// npm's preinstall step, which runs before npm links the package's commands. On Windows, npm's
// shims run a command file that starts with "#!" through the interpreter it names, and the
// launcher bin/treesum.exe is a sh script that Windows cannot run; a file without that line they
// run directly. So here the Windows executable, checked as the loader checks a binary
// (native.js), takes the launcher's place, and the shims then start it with no interpreter and
// no Node.js. Elsewhere, and in a git checkout (where bin/treesum.exe is source), this does
// nothing.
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
