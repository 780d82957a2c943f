'use strict';
// What the system under test offers: the cases that need a mechanism of POSIX systems (FIFOs,
// devices, ulimit, other users, modes that make a file unreadable, /proc) skip elsewhere with
// the reason, each case on its own; the rest run everywhere.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const windows = process.platform === 'win32';

// Windows makes symbolic links only with a privilege or in developer mode (and wine 8 makes
// none, while saying it did): the cases that need them ask first.
function linksWork() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'treesum-links-'));
  try {
    fs.writeFileSync(path.join(dir, 'file'), '');
    fs.symlinkSync('file', path.join(dir, 'link'));
    return fs.lstatSync(path.join(dir, 'link')).isSymbolicLink();
  } catch {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = {
  windows,
  // The skip option of a case that needs `what`, which POSIX systems alone have.
  posixOnly: (what) => windows && `${what}: POSIX only`,
  // The skip option of a case that needs /proc (threads counted, the process's limits).
  needsProc: (what) => process.platform !== 'linux' && `${what}: counted through /proc, which only Linux has`,
  noLinks: !linksWork() && 'this system makes no symbolic links for this user',
  // The library's key of `to` below `from`: "/" between components on every system.
  key: (from, to) => path.relative(from, to).split(path.sep).join('/'),
  // What the system says of a path whose parent is a file: Windows finds no such path.
  notADirectory: windows ? 'No such file or directory' : 'Not a directory',
};
