import type { FileStat, PartialHashGlobOptions } from './index.js';

export type { ErrorCode, FileStat, PartialHashGlobOptions, TreesumError } from './index.js';
export { isTreesumError } from './index.js';

/**
 * What a call needs of its signal, declared here so that these types need neither the DOM
 * library nor `@types/node`: every `AbortSignal` is one. At run time the signal must be an
 * `AbortSignal`.
 */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/** The synchronous options, and a signal that cancels the call. */
export interface PromiseOptions extends PartialHashGlobOptions {
  /**
   * Cancels the call: the promise rejects with a `DOMException` named "AbortError" whose `cause`
   * is `signal.reason`, once the call's threads have stopped. An already aborted signal rejects
   * at once. Anything but an `AbortSignal` rejects with a `TypeError` (code ERR_INVALID_ARG_TYPE).
   */
  signal?: AbortSignalLike | undefined;
}

/** `glob` without blocking: the same array, or null. Errors reject like `glob` throws. */
export function glob(
  patterns: readonly string[],
  options?: PromiseOptions | null,
): Promise<string[] | null>;

/** `hashGlobXxhash` without blocking. */
export function hashGlobXxhash(
  patterns: readonly string[],
  options?: PromiseOptions | null,
): Promise<Record<string, bigint | null> | null>;

/** `hashGlobGit` without blocking. */
export function hashGlobGit(
  patterns: readonly string[],
  options?: PromiseOptions | null,
): Promise<Record<string, string | null> | null>;

/** `hash` without blocking. */
export function hash(
  files: readonly string[],
  options?: PromiseOptions | null,
): Promise<Record<string, string | null>>;

/** `stat` without blocking. */
export function stat(
  files: readonly string[],
  options?: PromiseOptions | null,
): Promise<Record<string, FileStat>>;
