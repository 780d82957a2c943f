#!/usr/bin/env node
// The command line of treesum: the five functions, one per command, with lines sorted by path
// (digest first and two spaces before the path, as sha1sum prints) or one JSON document.
'use strict';
const path = require('node:path');

const usage = `usage: treesum COMMAND [options] ARGUMENT...

commands:
  glob [PATTERN...]       the files that the patterns select, one path a line
  hash-git [PATTERN...]   "<git blob id>  <path>" for each selected file
  hash-xxh3 [PATTERN...]  "<XXH3-64 in 16 hexadecimal digits>  <path>" for each selected file
  hash FILE...          "<git blob id>  <path>" for each named file
  stat FILE...          "<mtime in ms> <size>  <path>" for each named path that exists

options:
  --cwd DIR        the directory to work in (default: the current directory)
  --no-gitignore   do not honour .gitignore files
  -j N             concurrency: walker threads and worker pool size, 0 to 255
  --json           print one JSON document; BigInts as decimal strings
  -h, --help       print this help

An unreadable file is printed with the digest "null". Exit status: 0 done, 1 the library
failed (its code and message on stderr), 2 bad arguments.`;

const commands = new Set(['glob', 'hash-git', 'hash-xxh3', 'hash', 'stat']);

class UsageError extends Error {}

function parseArguments(argv) {
  const options = { cwd: undefined, gitignore: true, concurrency: undefined, json: false };
  const positionals = [];
  let onlyPositionals = false;
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    if (onlyPositionals || argument === '-' || !argument.startsWith('-')) {
      positionals.push(argument);
      continue;
    }
    const value = (name, inline) => {
      if (inline !== undefined) return inline;
      if (i + 1 >= argv.length) throw new UsageError(`${name} needs a value`);
      return argv[++i];
    };
    const equals = argument.indexOf('=');
    const name = argument.startsWith('--') && equals > 0 ? argument.slice(0, equals) : argument;
    const inline = name !== argument ? argument.slice(equals + 1) : undefined;
    if (argument === '--') {
      onlyPositionals = true;
    } else if (argument === '-h' || argument === '--help') {
      options.help = true;
    } else if (name === '--cwd') {
      options.cwd = value('--cwd', inline);
    } else if (argument === '--no-gitignore') {
      options.gitignore = false;
    } else if (argument === '--json') {
      options.json = true;
    } else if (argument === '-j' || /^-j./.test(argument)) {
      const text = argument === '-j' ? value('-j') : argument.slice(2);
      if (!/^[0-9]+$/.test(text) || Number(text) > 255) {
        throw new UsageError(`-j needs a whole number from 0 to 255, not '${text}'`);
      }
      options.concurrency = Number(text);
    } else {
      throw new UsageError(`unknown option '${argument}'`);
    }
  }
  if (options.help) return { options };
  if (positionals.length === 0) {
    throw new UsageError('missing command (glob, hash-git, hash-xxh3, hash or stat)');
  }
  const [command, ...rest] = positionals;
  if (!commands.has(command)) throw new UsageError(`unknown command '${command}'`);
  // Without patterns the discovery commands take every file that the ignore files leave; a
  // pattern such as '**/*' would outrank them and select ignored files too.
  if (rest.length === 0 && (command === 'hash' || command === 'stat')) {
    throw new UsageError(`${command} needs at least one FILE`);
  }
  return { command, rest, options };
}

// Byte order of the UTF-8 form, as `LC_ALL=C sort` orders the lines: that is code point order.
// It differs from JavaScript's code unit order (the native, fast one) only where a surrogate
// meets a code unit of U+E000 to U+FFFF, so only texts holding those take the slow comparison,
// in which the two ranges swap places.
function byCodePoint(x, y) {
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) {
    let cx = x.charCodeAt(i);
    let cy = y.charCodeAt(i);
    if (cx !== cy) {
      if (cx >= 0xd800) cx = cx >= 0xe000 ? cx - 0x800 : cx + 0x2000;
      if (cy >= 0xd800) cy = cy >= 0xe000 ? cy - 0x800 : cy + 0x2000;
      return cx - cy;
    }
  }
  return x.length - y.length;
}

function sortedPaths(paths) {
  return paths.some((p) => /[\ud800-\uffff]/.test(p)) ? paths.sort(byCodePoint) : paths.sort();
}

// As sha1sum does: a line whose path holds a backslash or a line break starts with a backslash,
// and those characters are escaped, so that every file is exactly one line.
function line(prefix, name) {
  if (!/[\\\n\r]/.test(name)) return `${prefix}${name}\n`;
  const escaped = name.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\r/g, '\\r');
  return `\\${prefix}${escaped}\n`;
}

const hex = (digest) => digest.toString(16).padStart(16, '0');

function render(command, result, json) {
  if (command === 'glob') {
    const paths = sortedPaths(result);
    if (json) return `${JSON.stringify(paths)}\n`;
    return paths.map((p) => line('', p)).join('');
  }
  const keys = sortedPaths(Object.keys(result));
  if (json) {
    const object = {};
    for (const key of keys) {
      const value = result[key];
      if (command === 'stat') {
        object[key] = { mtime: value.mtime.toString(), size: value.size };
      } else {
        object[key] = typeof value === 'bigint' ? value.toString() : value;
      }
    }
    return `${JSON.stringify(object)}\n`;
  }
  const lines = [];
  for (const key of keys) {
    const value = result[key];
    if (command === 'stat') {
      lines.push(line(`${value.mtime} ${value.size}  `, key));
    } else if (value === null) {
      lines.push(line('null  ', key));
    } else {
      lines.push(line(`${command === 'hash-xxh3' ? hex(value) : value}  `, key));
    }
  }
  return lines.join('');
}

function main(argv) {
  let parsed;
  try {
    parsed = parseArguments(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`treesum: ${error.message}\n`);
    return 2;
  }
  const { command, rest, options } = parsed;
  if (options.help) {
    process.stdout.write(`${usage}\n`);
    return 0;
  }
  const libraryOptions = { gitignore: options.gitignore };
  if (options.cwd !== undefined) libraryOptions.cwd = options.cwd;
  if (options.concurrency !== undefined) libraryOptions.concurrency = options.concurrency;

  let result;
  try {
    const treesum = require(path.join(__dirname, '..'));
    const call = {
      glob: treesum.glob,
      'hash-git': treesum.hashGlobGit,
      'hash-xxh3': treesum.hashGlobXxhash,
      hash: treesum.hash,
      stat: treesum.stat,
    }[command];
    result = call(rest, libraryOptions);
  } catch (error) {
    const code = error && error.code !== undefined ? error.code : 'Error';
    const message = error && error.message !== undefined ? error.message : String(error);
    process.stderr.write(`treesum: ${code}: ${message}\n`);
    return 1;
  }
  if (result === null) {
    if (options.json) {
      process.stdout.write('null\n');
      return 0;
    }
    process.stderr.write('treesum: the patterns cannot be combined into one matcher\n');
    return 1;
  }
  process.stdout.write(render(command, result, options.json));
  return 0;
}

// Output piped into `head` and the like: stop quietly once the reader has gone.
process.stdout.on('error', (error) => {
  if (error.code === 'EPIPE') process.exit(0);
  throw error;
});
process.exitCode = main(process.argv.slice(2));
