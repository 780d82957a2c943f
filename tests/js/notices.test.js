'use strict';
// The notices of the prebuilt binaries: each file whose code went into them is traced to its
// package, and one that no listed component accounts for fails the prebuild.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { NoticeError, linkedArchives, noticesOf } = require('../../scripts/notices.js');
const { scratch } = require('./fixture')('notices');
// The prebuild, and so its notices, runs on the Linux machine that builds every platform.
const skip = process.platform !== 'linux' && 'the prebuild runs on Linux only';

test('each library traced from a header or an archive gets its licence; an unlisted one fails', { skip }, () => {
  const { titles, text } = noticesOf(new Set(['/usr/include/nlohmann/json.hpp', '/usr/include/xxhash.h',
    '/usr/include/c++/12/vector']));
  assert.deepEqual(titles, ['xxHash', 'nlohmann/json (MIT)', 'GCC runtime libraries (libstdc++, libgcc)']);
  assert.match(text, /^nlohmann\/json \(MIT\)\n=+\n\n[^]*Niels Lohmann[^]*Permission is hereby granted/m);

  const stray = path.join(scratch, 'libstray.a');
  fs.writeFileSync(stray, '');
  assert.throws(() => noticesOf(new Set(['/usr/include/xxhash.h', stray])), (error) =>
    error instanceof NoticeError && error.message.includes(`${stray} (no package owns it)`));
});

test('the archives of a link map are those it took members from', { skip }, () => {
  const map = path.join(scratch, 'a.map');
  fs.writeFileSync(map, [
    'Archive member included to satisfy reference by file (symbol)', '',
    '/usr/lib/x86_64-linux-gnu/libcrypto.a(libcrypto-lib-sha1dgst.o)',
    '                              CMakeFiles/x.dir/a.o (SHA1_Init)',
    '/usr/lib/gcc/x86_64-linux-gnu/12/../../../x86_64-linux-gnu/libc_nonshared.a(atexit.oS)', '',
    'Discarded input sections', '',
    'Memory Configuration', '',
    'LOAD /usr/lib/x86_64-linux-gnu/libz.a',
  ].join('\n'));
  assert.deepEqual([...linkedArchives(map)], ['/usr/lib/x86_64-linux-gnu/libcrypto.a',
    '/usr/lib/x86_64-linux-gnu/libc_nonshared.a']);
});
