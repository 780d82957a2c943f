// Reading one file and taking its digests: XXH3-64 and the git blob id.
//
// What a digest is taken over is its `DigestRule`. Under the library's rule (the default) both
// digests are taken over the normalised content: when the content is text (no NUL byte in its
// first 8000 bytes), every CR right before an LF and a CR that ends the content are dropped;
// binary content is taken exactly as read; a symbolic link is followed. Only regular files are
// read: a directory, a FIFO, a socket or a device is unreadable at once, whatever it would
// produce.
//
// Outcomes of the file operations, `FileResult<T>` = `Result<std::optional<T>>`:
//   - a value: the file was read (and digested);
//   - nullopt: the file is unreadable (missing, no permission, not a regular file, a NUL byte in
//     the path, a read error); the operating system's error is not kept;
//   - an Error (Failure): the process or the system ran out of file descriptors or
//     memory and stayed so while this file was the only one open (see fs.h).
//
// Every function here may be called from any number of threads at once. The file digests keep
// one read buffer per thread, reused from file to file and freed when the thread ends; nothing
// else is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"

namespace treesum {

template <class T>
using FileResult = Result<std::optional<T>>;

// A 40-character lowercase hexadecimal git blob id.
using GitDigest = std::string;

// Which bytes of a file the file digests take. Two different rules give different digests of
// some files, so a store of digests keys them by the rule as well as by the file.
struct DigestRule {
  // True: text content is normalised as above. False: the bytes as stored, which is what
  // `xxhsum -H3` and `git hash-object --no-filters` digest.
  bool normalize_line_endings = true;
  // True: a symbolic link is opened and its target's content digested. False: a link is
  // digested as git stores one, as the bytes of its target text (never normalised); a link
  // inside the path (not its last component) is still followed.
  bool follow_links = true;

  bool operator==(const DigestRule&) const = default;
};

// The library's digests: normalised, links followed.
inline constexpr DigestRule kLibraryRule{};
// The bytes as stored, links as git records them: what `git ls-files -s` lists for a clean
// checkout and what `xxhsum -H3` computes for a regular file.
inline constexpr DigestRule kStoredRule{false, false};

// The content is binary when one of its first kTextProbeBytes bytes is NUL.
inline constexpr size_t kTextProbeBytes = 8000;

bool is_binary(std::string_view content);

// Normalises text in place: drops every CR that an LF follows and a CR that ends `data`.
// Returns the new length.
size_t normalize_line_endings(char* data, size_t size);

// How the file digests read: a file of at most `whole_file_max` bytes is read whole into the
// thread's buffer; a larger one is read and digested `chunk_size` bytes at a time, with the same
// digests. Memory per thread: a buffer of 256 KiB while every file it read was smaller, then
// one of max(whole_file_max + 1, chunk_size) bytes, rounded up to 2 MiB.
struct ReadLimits {
  size_t whole_file_max = (size_t{2} << 20) - 1;
  // Raised to kTextProbeBytes when smaller: the first chunk decides text or binary.
  size_t chunk_size = size_t{256} << 10;
};

// The whole content of the file at `path` under `rule` (opened as it is, in pieces when it is
// longer than PATH_MAX), in a new buffer sized from the open file. For callers that want the
// bytes; the file digests below never hold more than their limits.
FileResult<std::string> read_content(const AnchoredPath& path, DigestRule rule = kLibraryRule);

// XXH3-64, seed 0, default secret, over `content` as it is. Cannot fail.
uint64_t xxh3_digest(std::string_view content);

// SHA-1 of "blob <length>\0" followed by `content` as it is, in lowercase hexadecimal. Cannot
// fail.
GitDigest git_blob_digest(std::string_view content);

// xxh3_digest / git_blob_digest of read_content(path, rule), read within `limits`.
// Each holds one `OpenTurn` (fs.h) from the open to the close: under a descriptor shortage
// fewer files are open at once, down to one, before the call fails.
// `opened`, when given, gets the status of the regular file read (its fstat when it was opened,
// before any byte was read); it is left alone when no regular file was opened (an unreadable
// path, or a link digested as its target text).
FileResult<uint64_t> file_xxh3_digest(const AnchoredPath& path, const ReadLimits& limits = {},
                                      DigestRule rule = kLibraryRule, PathStatus* opened = nullptr);
FileResult<GitDigest> file_git_digest(const AnchoredPath& path, const ReadLimits& limits = {},
                                      DigestRule rule = kLibraryRule, PathStatus* opened = nullptr);

}  // namespace treesum
