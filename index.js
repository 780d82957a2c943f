'use strict';
// The add-on's five functions, re-exported by name so that ES modules can import them, and the
// type guard of the library's own errors.
const binding = require('./binding.js').addon;

module.exports.hashGlobXxhash = binding.hashGlobXxhash;
module.exports.hashGlobGit = binding.hashGlobGit;
module.exports.hash = binding.hash;
module.exports.glob = binding.glob;
module.exports.stat = binding.stat;
module.exports.isTreesumError = binding.isTreesumError;
