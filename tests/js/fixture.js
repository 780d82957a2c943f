'use strict';
// The fixture of every JavaScript suite: one scratch directory per test file, removed after its
// tests, with a home of its own inside. HOME and XDG_CONFIG_HOME point at it for the whole
// process, so that the developer's git configuration and global excludes file never leak in.
const test = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// `name` labels the scratch directory. Returns { scratch, home, tree }.
module.exports = function fixture(name) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), `treesum-${name}-`));
  const home = path.join(scratch, 'home');
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  process.env.HOME = home;
  process.env.XDG_CONFIG_HOME = path.join(home, '.config');
  test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

  let trees = 0;
  // Lays out `files` (relative path → content; a content of null makes a directory) below a new
  // directory and returns its path.
  function tree(files = {}) {
    const dir = path.join(scratch, `t${trees++}`);
    fs.mkdirSync(dir);
    for (const [relative, content] of Object.entries(files)) {
      const full = path.join(dir, relative);
      if (content === null) {
        fs.mkdirSync(full, { recursive: true });
      } else {
        fs.mkdirSync(path.dirname(full), { recursive: true });
        fs.writeFileSync(full, content);
      }
    }
    return dir;
  }
  return { scratch, home, tree };
};
