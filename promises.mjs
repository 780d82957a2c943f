// treesum/promises for ES modules: the CommonJS module's functions, so both share one state.
import promises from './promises.js';

export const { hashGlobXxhash, hashGlobGit, hash, glob, stat, isTreesumError } = promises;
export default promises;
