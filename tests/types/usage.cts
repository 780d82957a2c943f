// How a CommonJS module uses the package's types.
import treesum = require('treesum');
import promises = require('treesum/promises');

const ids: Record<string, string | null> | null = treesum.hashGlobGit(['**']);
const later: Promise<string[] | null> = promises.glob(['**'], { cwd: '.', signal: new AbortController().signal });

export { ids, later };
