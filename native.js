'use strict';
// What a native binary of this package must be before it is loaded or run: a file of the format
// and machine of the platform it is for, whole, and, for a prebuilt one, byte for byte the file
// that was packed. `npm run prebuild` records each prebuilt binary's size and SHA-256 in
// prebuilds/<platform>-<arch>/MANIFEST, one line per file: "<name> <size> <sha256>". A source
// build has no record; its own headers say how long it must be (the end of its last section or
// segment), which is what a truncated copy lacks.
//
// The add-on's loader (binding.js), the install steps, the prebuild and the command's Node.js
// launcher (bin/launcher.js) use this; the launcher bin/treesum makes the same checks in sh, for
// the command, without starting Node.js.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// The executable formats and machines of the supported platforms.
const platforms = {
  'linux-x64': { format: 'ELF', machine: 'x86-64' },
  'linux-arm64': { format: 'ELF', machine: 'aarch64' },
  'darwin-x64': { format: 'Mach-O', machine: 'x86-64' },
  'darwin-arm64': { format: 'Mach-O', machine: 'arm64' },
  'win32-x64': { format: 'PE', machine: 'x86-64' },
};

const elfMachines = { 62: 'x86-64', 183: 'aarch64', 3: 'x86', 40: 'arm', 243: 'riscv', 21: 'ppc64' };
const machoMachines = { 0x01000007: 'x86-64', 0x0100000c: 'arm64', 7: 'x86', 12: 'arm' };
const peMachines = { 0x8664: 'x86-64', 0xaa64: 'arm64', 0x14c: 'x86', 0x1c4: 'arm' };

// The format, machine and kind ('library' or 'executable') of `bytes`, and the length that its
// headers promise; null when it is none of the three formats. Reads only the headers.
function describe(bytes) {
  const size = bytes.length;
  const u16 = (at) => (at + 2 <= size ? bytes.readUInt16LE(at) : NaN);
  const u32 = (at) => (at + 4 <= size ? bytes.readUInt32LE(at) : NaN);
  const u64 = (at) => (at + 8 <= size ? Number(bytes.readBigUInt64LE(at)) : NaN);
  if (size >= 4 && bytes.readUInt32BE(0) === 0x7f454c46) {
    if (bytes[4] !== 2 || bytes[5] !== 1) {
      return { format: 'ELF', machine: `${bytes[4] === 1 ? '32' : '64'}-bit ${bytes[5] === 2 ? 'big' : 'little'}-endian`, end: 0 };
    }
    const type = u16(0x10);
    let end = Math.max(u64(0x28) + u16(0x3c) * u16(0x3a), u64(0x20) + u16(0x38) * u16(0x36));
    const phoff = u64(0x20);
    for (let i = 0; i < u16(0x38); i++) {
      const at = phoff + i * u16(0x36);
      if (u32(at) === 1) end = Math.max(end, u64(at + 8) + u64(at + 32));
    }
    return {
      format: 'ELF',
      machine: elfMachines[u16(0x12)] || `machine ${u16(0x12)}`,
      kind: type === 3 ? 'either' : type === 2 ? 'executable' : 'neither',
      end,
    };
  }
  if (size >= 4 && (u32(0) === 0xfeedfacf || u32(0) === 0xfeedface)) {
    const cpu = u32(4);
    const type = u32(12);
    let end = 32 + u32(20);
    let at = 32;
    for (let i = 0; i < u32(16) && at < size; i++) {
      const cmd = u32(at);
      if (cmd === 0x19) end = Math.max(end, u64(at + 40) + u64(at + 48));
      if (cmd === 0x1d) end = Math.max(end, u32(at + 8) + u32(at + 12));
      at += u32(at + 4) || size;
    }
    return {
      format: 'Mach-O',
      machine: u32(0) === 0xfeedface ? '32-bit' : machoMachines[cpu] || `cpu type ${cpu}`,
      kind: type === 2 ? 'executable' : type === 6 || type === 8 ? 'library' : 'neither',
      end,
    };
  }
  if (size >= 2 && bytes.toString('latin1', 0, 2) === 'MZ') {
    const pe = u32(0x3c);
    if (u32(pe) !== 0x4550) return { format: 'PE', machine: 'no PE header', kind: 'neither', end: pe + 4 };
    const sections = pe + 24 + u16(pe + 20);
    let end = sections + 40 * u16(pe + 6);
    for (let i = 0; i < u16(pe + 6); i++) {
      const at = sections + 40 * i;
      end = Math.max(end, u32(at + 20) + u32(at + 16));
    }
    return {
      format: 'PE',
      machine: peMachines[u16(pe + 4)] || `machine 0x${u16(pe + 4).toString(16)}`,
      kind: u16(pe + 22) & 0x2000 ? 'library' : 'executable',
      end,
    };
  }
  return null;
}

// What a 64-bit Mach-O file links: the dynamic libraries it loads, the macOS version it asks for
// (LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX), its code signature (null when it has none, else
// 'valid' or what is wrong with it, see `signatureProblem`), the symbols it exports (its export
// trie, which is what the dynamic loader binds other images to) and the symbols it imports, each
// with where the loader looks for it: the install name of one of `libraries`, 'dynamic lookup'
// (every image loaded, as -undefined dynamic_lookup leaves it), 'main executable' or 'flat
// lookup'. Throws a RangeError on a file whose tables lie outside it.
function machoLinks(bytes) {
  const u32 = (at) => bytes.readUInt32LE(at);
  const libraries = [];
  const exported = [];
  const imported = [];
  let minimum = null;
  let signature = null;
  let trie = null;
  let symtab = null;
  let at = 32;
  for (let i = 0; i < u32(16); i++) {
    const cmd = u32(at) & 0x7fffffff;
    const size = u32(at + 4);
    if (cmd === 0xc || cmd === 0x18 || cmd === 0x1f || cmd === 0x23) {
      const name = bytes.toString('latin1', at + u32(at + 8), at + size);
      libraries.push(name.slice(0, name.indexOf('\0') < 0 ? undefined : name.indexOf('\0')));
    }
    const version = (v) => `${v >>> 16}.${(v >>> 8) & 0xff}`;
    if (cmd === 0x32) minimum = version(u32(at + 12));
    if (cmd === 0x24) minimum = version(u32(at + 8));
    if (cmd === 0x1d) signature = signatureProblem(bytes, u32(at + 8), u32(at + 12)) || 'valid';
    if (cmd === 0x22) trie = [u32(at + 40), u32(at + 44)];
    if (cmd === 0x33) trie = [u32(at + 8), u32(at + 12)];
    if (cmd === 0x2) symtab = [u32(at + 8), u32(at + 12), u32(at + 16)];
    at += size;
  }
  if (trie && trie[0] + trie[1] > bytes.length) throw new RangeError('the export trie runs past the end of the file');
  if (trie && trie[1] > 0) exported.push(...exportTrie(bytes.subarray(trie[0], trie[0] + trie[1])));
  if (symtab) {
    const [symoff, nsyms, stroff] = symtab;
    if (symoff + 16 * nsyms > bytes.length || stroff > bytes.length) {
      throw new RangeError('the symbol table runs past the end of the file');
    }
    for (let k = 0; k < nsyms; k++) {
      const entry = symoff + 16 * k;
      const type = bytes[entry + 4];
      // External and undefined (N_EXT, N_UNDF), not a debugging entry.
      if ((type & 0xe0) || !(type & 0x01) || (type & 0x0e) !== 0) continue;
      const from = stroff + u32(entry);
      const name = bytes.toString('latin1', from, bytes.indexOf(0, from));
      // The library ordinal is the high byte of n_desc; N_WEAK_REF marks a weak import.
      const desc = bytes.readUInt16LE(entry + 6);
      const ordinal = desc >>> 8;
      const source = ordinal === 0xfe ? 'dynamic lookup' : ordinal === 0xff ? 'main executable'
        : ordinal === 0 ? 'flat lookup' : libraries[ordinal - 1] || `library ${ordinal}`;
      imported.push({ name, from: source, weak: (desc & 0x40) !== 0 });
    }
  }
  return { libraries, minimum, signature, exported, imported };
}

// What is wrong with the code signature at `offset` (`size` bytes) of a Mach-O file, or null: its
// code directory must cover the file up to the signature, in pages whose SHA-256 (or SHA-1)
// hashes match, as the kernel checks each page it maps. Big-endian, unlike the rest of the file.
function signatureProblem(bytes, offset, size) {
  const u32 = (at) => (at + 4 <= bytes.length ? bytes.readUInt32BE(at) : NaN);
  if (offset + size > bytes.length || u32(offset) !== 0xfade0cc0) return 'is not a signature blob';
  let directory = null;
  for (let i = 0; i < u32(offset + 8); i++) {
    if (u32(offset + 12 + 8 * i) === 0) directory = offset + u32(offset + 16 + 8 * i);
  }
  if (directory === null || u32(directory) !== 0xfade0c02) return 'has no code directory';
  const hashOffset = u32(directory + 16);
  const codeSlots = u32(directory + 28);
  const codeLimit = u32(directory + 32);
  const [hashSize, hashType, , pageShift] = bytes.subarray(directory + 36, directory + 40);
  const algorithm = { 1: 'sha1', 2: 'sha256' }[hashType];
  if (!algorithm) return `has hashes of type ${hashType}`;
  if (codeLimit !== offset) return `covers ${codeLimit} bytes, not the ${offset} before it`;
  const page = 2 ** pageShift;
  if (codeSlots !== Math.ceil(codeLimit / page)) return `has ${codeSlots} page hashes for ${codeLimit} bytes`;
  for (let i = 0; i < codeSlots; i++) {
    const slot = directory + hashOffset + i * hashSize;
    const want = bytes.subarray(slot, slot + hashSize);
    const got = crypto.createHash(algorithm).update(bytes.subarray(i * page, Math.min(codeLimit, (i + 1) * page)))
      .digest().subarray(0, hashSize);
    if (!got.equals(want)) return `does not match page ${i} (bytes ${i * page} to ${Math.min(codeLimit, (i + 1) * page)})`;
  }
  return null;
}

// The names of an export trie: each node holds its terminal information (a length, then flags
// and an address or a re-export) and its edges, each a label and the offset of the node below.
function exportTrie(trie) {
  const names = [];
  const uleb = (state) => {
    let value = 0;
    let shift = 0;
    for (;;) {
      if (state.at >= trie.length) throw new RangeError('an export trie runs past its end');
      const byte = trie[state.at++];
      value += (byte & 0x7f) * 2 ** shift;
      shift += 7;
      if (!(byte & 0x80)) return value;
    }
  };
  const seen = new Set();
  const pending = [[0, '']];
  while (pending.length > 0) {
    const [offset, prefix] = pending.pop();
    if (seen.has(offset)) throw new RangeError('an export trie has a cycle');
    seen.add(offset);
    const state = { at: offset };
    const terminal = uleb(state);
    if (terminal > 0) names.push(prefix);
    state.at += terminal;
    if (state.at >= trie.length) throw new RangeError('an export trie runs past its end');
    const edges = trie[state.at++];
    for (let e = 0; e < edges; e++) {
      const end = trie.indexOf(0, state.at);
      if (end < 0) throw new RangeError('an export trie runs past its end');
      const label = trie.toString('latin1', state.at, end);
      state.at = end + 1;
      pending.push([uleb(state), prefix + label]);
    }
  }
  return names.sort();
}

// The recorded size and SHA-256 of the file `name` in the prebuilt directory `dir`, or null.
function recorded(dir, name) {
  let text;
  try {
    text = fs.readFileSync(path.join(dir, 'MANIFEST'), 'latin1');
  } catch {
    return null;
  }
  for (const line of text.split('\n')) {
    const [file, size, sha256] = line.trim().split(/\s+/);
    if (file === name && /^\d+$/.test(size) && /^[0-9a-f]{64}$/.test(sha256)) {
      return { size: Number(size), sha256 };
    }
  }
  return null;
}

// What is wrong with `file` as the add-on (kind 'library') or the command (kind 'executable') of
// `platform`, in words that follow its name; null when nothing is. With `prebuilt`, the file
// must also match its line in MANIFEST beside it.
function problem(file, { kind, platform = `${process.platform}-${process.arch}`, prebuilt = false }) {
  const want = platforms[platform];
  if (!want) return `is not used here: ${platform} has no prebuilt binaries`;
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') return 'does not exist';
    return `cannot be read (${error.code || error.message})`;
  }
  if (bytes.length === 0) return 'is empty';
  if (prebuilt) {
    const record = recorded(path.dirname(file), path.basename(file));
    if (!record) return `has no line in ${path.join(path.dirname(file), 'MANIFEST')}`;
    if (bytes.length < record.size) return `is truncated: ${bytes.length} of ${record.size} bytes`;
    if (bytes.length > record.size) return `has ${bytes.length} bytes, not the ${record.size} recorded`;
    if (crypto.createHash('sha256').update(bytes).digest('hex') !== record.sha256) {
      return 'differs from the file that was packed (SHA-256)';
    }
  }
  const found = describe(bytes);
  if (!found) return `is not an ${want.format} file`;
  if (found.format !== want.format) return `is a ${found.format} file, not ${want.format}`;
  if (found.machine !== want.machine) return `is for ${found.machine}, not ${want.machine}`;
  if (found.kind !== kind && found.kind !== 'either') {
    return `is not ${kind === 'library' ? 'a shared library' : 'an executable'}`;
  }
  if (Number.isNaN(found.end)) return `is truncated: ${bytes.length} bytes, inside its own headers`;
  if (found.end > bytes.length) return `is truncated: ${bytes.length} of at least ${found.end} bytes`;
  return null;
}

// The SHA-256 line of MANIFEST for `file`.
function manifestLine(file) {
  const bytes = fs.readFileSync(file);
  return `${path.basename(file)} ${bytes.length} ${crypto.createHash('sha256').update(bytes).digest('hex')}\n`;
}

module.exports = { describe, machoLinks, manifestLine, platforms, problem };
