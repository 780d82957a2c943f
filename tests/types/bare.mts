// The published types with neither the DOM library nor @types/node, checked with
// `tsc -p tests/types/tsconfig.bare.json`: a signal is anything shaped like one.
import { isTreesumError, glob } from 'treesum';
import * as promises from 'treesum/promises';
import type { AbortSignalLike, PromiseOptions } from 'treesum/promises';

declare const signal: AbortSignalLike;
const options: PromiseOptions = { cwd: '.', signal };
const later: Promise<string[] | null> = promises.glob(['**'], options);

let reason = '';
try {
  glob(['[abc']);
} catch (e: unknown) {
  if (isTreesumError(e) && e.code === 'InvalidArg') reason = e.message;
  if (promises.isTreesumError(e)) reason = e.code;
}

// @ts-expect-error a signal says whether it is aborted
promises.stat(['a'], { signal: { reason: undefined } });

export { later, reason };
