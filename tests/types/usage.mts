// How an ES module uses the package's types, checked with `tsc --noEmit -p tests/types`.
import { glob, hash, hashGlobGit, isTreesumError, stat } from 'treesum';
import type { ErrorCode, FileStat, PartialHashGlobOptions, TreesumError } from 'treesum';
import * as promises from 'treesum/promises';
import type { PromiseOptions } from 'treesum/promises';

const patterns: readonly string[] = ['**/*.ts', '!**/*.test.ts'] as const;
declare const cwd: string | undefined;

// With exactOptionalPropertyTypes an option may still be passed as undefined.
const options: PartialHashGlobOptions = { cwd, gitignore: undefined, concurrency: 4 };
const files: string[] | null = glob(patterns, options);
const ids: Record<string, string | null> | null = hashGlobGit(patterns, null);
const named: Record<string, string | null> = hash(files ?? []);
const stats: Record<string, FileStat> = stat(['a.txt'], { cwd: '.' });
const size: number | undefined = stats['a.txt']?.size;

const controller = new AbortController();
const withSignal: PromiseOptions = { ...options, signal: controller.signal };
const later: Promise<Record<string, bigint | null> | null> = promises.hashGlobXxhash(patterns, withSignal);
const statsLater: Promise<Record<string, FileStat>> = promises.stat(['a'], { signal: undefined });

try {
  await promises.glob(patterns, { signal: AbortSignal.timeout(10) });
} catch (e) {
  if (e instanceof DOMException && e.name === 'AbortError') console.log(e.cause);
  if (isTreesumError(e)) {
    const error: TreesumError = e;
    const code: ErrorCode = error.code;
    if (code === 'InvalidArg') console.log(error.message);
  }
  // @ts-expect-error an unknown value has no code until the guard says so
  console.log(e.code);
}

// @ts-expect-error concurrency is a number
glob(patterns, { concurrency: '4' });
// @ts-expect-error the synchronous functions take no signal
glob(patterns, { signal: controller.signal });
// @ts-expect-error a promise resolves to the result, it is not the result
const notYet: string[] | null = promises.glob(patterns);
// @ts-expect-error no such code
const badCode: ErrorCode = 'NotACode';

export { ids, named, size, later, statsLater, notYet, badCode };
