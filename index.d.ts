/** Options shared by every function; each field is optional. */
export interface PartialHashGlobOptions {
  /** Directory to work in; default the process's current working directory. Not made absolute. */
  cwd?: string | undefined;
  /** Whether ".gitignore" files count; default true. */
  gitignore?: boolean | undefined;
  /** Walker threads (0 or absent: 2), and the worker pool size while no pool exists yet. 0-255. */
  concurrency?: number | undefined;
  /**
   * True (the default): a symbolic link is listed when its target is a regular file, and hashed
   * as that file's content. False: every link is listed, as git records one (to a directory,
   * dangling or not; a linked directory is never entered), and hashed as the blob of its target
   * text; no link's target is opened.
   */
  followLinks?: boolean | undefined;
  /**
   * For the hashing functions: a digest cache file. A file whose status (size, times, inode,
   * device, mode) is unchanged since a call stored its digest there, and not changed too recently
   * to tell, is not read again; the file is rewritten with the call's files. A missing or
   * invalid cache counts as empty. One that cannot be written fails nothing: the result stands
   * and a process warning of type 'TreesumCacheWarning' says why (see `process.on('warning')`).
   */
  cache?: string | undefined;
}

/** Modification time (whole milliseconds since the epoch) and size in bytes. */
export interface FileStat {
  mtime: bigint;
  size: number;
}

/** Paths (beginning with `cwd`) of the selected regular files; null when the patterns cannot be combined. */
export function glob(
  patterns: readonly string[],
  options?: PartialHashGlobOptions | null,
): string[] | null;

/** XXH3-64 digest of each selected file by path relative to `cwd`; null for an unreadable file. */
export function hashGlobXxhash(
  patterns: readonly string[],
  options?: PartialHashGlobOptions | null,
): Record<string, bigint | null> | null;

/** Git blob id of each selected file by path relative to `cwd`; null for an unreadable file. */
export function hashGlobGit(
  patterns: readonly string[],
  options?: PartialHashGlobOptions | null,
): Record<string, string | null> | null;

/** Git blob id of each named file (relative names are joined to `cwd`); null when unreadable. */
export function hash(
  files: readonly string[],
  options?: PartialHashGlobOptions | null,
): Record<string, string | null>;

/** Modification time and size of each named path; paths that cannot be queried are left out. */
export function stat(
  files: readonly string[],
  options?: PartialHashGlobOptions | null,
): Record<string, FileStat>;

/** Every thrown error of the library's own is an Error with one of these codes. */
export type ErrorCode =
  | 'Ok' | 'InvalidArg' | 'ObjectExpected' | 'StringExpected' | 'NameExpected' | 'FunctionExpected'
  | 'NumberExpected' | 'BooleanExpected' | 'ArrayExpected' | 'GenericFailure' | 'PendingException'
  | 'Cancelled' | 'EscapeCalledTwice' | 'HandleScopeMismatch' | 'CallbackScopeMismatch' | 'QueueFull'
  | 'Closing' | 'BigintExpected' | 'DateExpected' | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected' | 'WouldDeadlock' | 'NoExternalBuffersAllowed' | 'Unknown';

/**
 * An error the library throws itself (bad arguments, a malformed pattern, a result that cannot be
 * built): a plain `Error` whose `code` names the failure. An exception from the caller's own
 * getter or `toJSON` is passed on unchanged and is not one of these.
 */
export interface TreesumError extends Error {
  code: ErrorCode;
}

/**
 * Whether `value` is an error that the library threw itself (or, from `treesum/promises`,
 * rejected with): an `Error` with a `code`. False for anything else, including an exception of the
 * caller's own getter passed on unchanged, whatever its `code`.
 */
export function isTreesumError(value: unknown): value is TreesumError;
