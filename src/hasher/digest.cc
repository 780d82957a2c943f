#include "hasher/digest.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <bcrypt.h>
// clang-format on
#elif defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
// The plain SHA-1 functions are marked deprecated in OpenSSL 3 in favour of the EVP layer,
// which would link its provider and configuration machinery (a few megabytes) for one digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/fs.h"
#include "common/thread.h"
#include "hasher/xxh3.h"

namespace treesum {
namespace {

template <class T>
FileResult<T> unreadable() {
  return FileResult<T>(std::optional<T>());
}

template <class T>
FileResult<T> readable(T value) {
  return FileResult<T>(std::optional<T>(std::move(value)));
}

// Calls `read(file, path)` with `where` open as a regular file, inside one turn (fs.h) that
// waits out a shortage of descriptors; unreadable when it cannot be opened. When `rule` follows
// no links and `where` is one, `link(target text)` gives the value instead.
template <class T, class Read, class Link>
FileResult<T> with_open_file(const AnchoredPath& where, DigestRule rule, Read&& read, Link&& link) {
  OpenTurn turn;
  // A local, not a thread-local string: one with a destructor would have to register it on each
  // thread's first use, which aborts the process where memory has run out (thread.h).
  std::string scratch;
  std::string_view named = where.named(scratch);
  TRY_ASSIGN(auto opened, turn.retry(
                              [&] {
                                return open_regular(
                                    where.dirfd, where.relative(),
                                    rule.follow_links ? Links::Follow : Links::NoFollow);
                              },
                              "opening", named));
  if (opened.ok()) return read(*opened.value, named);
  // O_NOFOLLOW turns a link away with ELOOP, so a file that is no link costs no extra call.
  if (rule.follow_links || opened.error != ELOOP) return unreadable<T>();
  TRY_ASSIGN(auto target, turn.retry([&] { return read_link_at(where.dirfd, where.relative()); },
                                     "reading the link", named));
  if (!target.ok()) return unreadable<T>();
  return readable<T>(link(std::string_view(*target.value)));
}

// Reads up to `want` bytes at `offset` into `out`; fewer only at the end of the file. A short
// read that reaches `expected_end` (the size of the open file) is taken as the end: that saves a
// last read that would only return 0, and reads the file as it was when it was opened. A size of
// 0 promises nothing: kernel files report it and hand out their content a page or so per read.
FileResult<size_t> read_at(NativeHandle fd, char* out, size_t want, uint64_t offset,
                           uint64_t expected_end, std::string_view path) {
  size_t got = 0;
  Backoff backoff;
  while (got < want) {
    auto read = read_some_at(fd, out + got, want - got, offset + got);
    if (!read.ok()) {
      if (!read.shortage()) return unreadable<size_t>();
      if (!backoff.wait()) return exhaustion_error(read.error, "reading", path);
      continue;
    }
    size_t n = *read.value;
    if (n == 0) break;
    bool short_read = n < want - got;
    got += n;
    if (short_read && expected_end > 0 && offset + got >= expected_end) break;
  }
  return readable(got);
}

// A thread's buffer holds kSmallBuffer bytes until a larger file comes: most files are small,
// and a buffer of 2 MiB pages has all of its first page zeroed at the first read, which in a
// process whose threads are new (the command's) cost more than reading the files did.
constexpr size_t kSmallBuffer = size_t{256} << 10;

// The thread's buffer (thread.h) with room for at least `size` bytes. Its old content is not
// kept.
Result<char*> thread_buffer(size_t size, std::string_view path) {
  Pages& buffer = t_thread_buffer;
  if (buffer.size >= size) return buffer.data;
  release_thread_buffer();
  buffer = take_spare_buffer(size);
  if (buffer.data != nullptr) return buffer.data;
  const size_t wanted = std::max(size, kSmallBuffer);
  Backoff backoff;
  for (;;) {
    Pages mapping = allocate_pages(wanted);
    if (mapping.data != nullptr) {
      buffer = mapping;
      return mapping.data;
    }
    if (!backoff.wait()) return exhaustion_error(ENOMEM, "reading", path);
  }
}

#if defined(_WIN32)
// SHA-1 from the system's BCrypt: one provider for the process, a hash object per digest.
struct Sha1Context {
  using State = BCRYPT_HASH_HANDLE;
  static BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE algorithm = [] {
      BCRYPT_ALG_HANDLE opened = nullptr;
      ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
      return opened;
    }();
    return algorithm;
  }
  static void init(State& state) {
    state = nullptr;
    ::BCryptCreateHash(provider(), &state, nullptr, 0, nullptr, 0, 0);
  }
  static void update(State& state, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      auto part = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
      ::BCryptHashData(state, const_cast<PUCHAR>(bytes), part, 0);
      bytes += part;
      size -= part;
    }
  }
  static void finish(State& state, unsigned char* md) {
    ::BCryptFinishHash(state, md, 20, 0);
    ::BCryptDestroyHash(state);
  }
};
#elif defined(__APPLE__)
// SHA-1 from the system's CommonCrypto (libSystem), which needs no library of its own.
struct Sha1Context {
  using State = CC_SHA1_CTX;
  static void init(State& state) { CC_SHA1_Init(&state); }
  static void update(State& state, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      auto part = static_cast<CC_LONG>(std::min<size_t>(size, 1u << 30));
      CC_SHA1_Update(&state, bytes, part);
      bytes += part;
      size -= part;
    }
  }
  static void finish(State& state, unsigned char* md) { CC_SHA1_Final(md, &state); }
};
#else
struct Sha1Context {
  using State = SHA_CTX;
  static void init(State& state) { SHA1_Init(&state); }
  static void update(State& state, const void* data, size_t size) {
    SHA1_Update(&state, data, size);
  }
  static void finish(State& state, unsigned char* md) { SHA1_Final(md, &state); }
};
#endif

// SHA-1 of a git object. OpenSSL's SHA-1 runs on the processor's SHA instructions (x86 SHA
// extensions, the ARMv8 cryptographic extension) where they exist. Its context lives on the
// stack: nothing to allocate, nothing to fail, no configuration file read.
class Sha1 {
 public:
  explicit Sha1(uint64_t length) {
    Sha1Context::init(context_);
    char header[32] = "blob ";
    char* end = std::to_chars(header + 5, header + sizeof header - 1, length).ptr;
    *end++ = '\0';
    update(header, static_cast<size_t>(end - header));
  }

  void update(const void* data, size_t size) {
    if (size > 0) Sha1Context::update(context_, data, size);
  }

  GitDigest finish() {
    unsigned char md[20];
    Sha1Context::finish(context_, md);
    static constexpr char kHex[] = "0123456789abcdef";
    GitDigest text(2 * sizeof md, '0');
    for (size_t i = 0; i < sizeof md; ++i) {
      text[2 * i] = kHex[md[i] >> 4];
      text[2 * i + 1] = kHex[md[i] & 15];
    }
    return text;
  }

 private:
  Sha1Context::State context_;
};

// Normalises `data` in place like normalize_line_endings, except that a CR ending `data` is held
// back (`*ends_in_cr`): whether it stays depends on the byte after it, in the next chunk.
size_t normalize_chunk(char* data, size_t size, bool* ends_in_cr) {
  *ends_in_cr = size > 0 && data[size - 1] == '\r';
  size_t end = *ends_in_cr ? size - 1 : size;
  auto* first = static_cast<char*>(std::memchr(data, '\r', end));
  if (first == nullptr) return end;
  // Every CR before `end` has a next byte inside `data`: the held CR, an LF or another byte.
  size_t out = static_cast<size_t>(first - data);
  size_t cr = out;
  while (cr < end) {
    size_t from = data[cr + 1] == '\n' ? cr + 1 : cr;
    auto* next = static_cast<char*>(std::memchr(data + cr + 1, '\r', end - cr - 1));
    size_t to = next != nullptr ? static_cast<size_t>(next - data) : end;
    std::memmove(data + out, data + from, to - from);
    out += to - from;
    cr = to;
  }
  return out;
}

// Normalises text that arrives in chunks, handing each normalised piece to a sink. A CR that
// ends a chunk waits for the first byte of the next; at the end of the content it is dropped.
class ChunkNormalizer {
 public:
  template <class Sink>
  void feed(char* data, size_t size, Sink&& sink) {
    if (size == 0) return;
    if (held_cr_) {
      if (data[0] == '\n') {
        dropped_any_ = true;
      } else {
        sink("\r", 1);
      }
    }
    size_t kept = normalize_chunk(data, size, &held_cr_);
    if (kept + (held_cr_ ? 1 : 0) < size) dropped_any_ = true;
    sink(data, kept);
  }

  // Whether a CR has been dropped for certain (a held CR may still be kept).
  bool dropped_any() const { return dropped_any_; }

 private:
  bool held_cr_ = false;
  bool dropped_any_ = false;
};

size_t chunk_size_of(const ReadLimits& limits) {
  return std::max(limits.chunk_size, kTextProbeBytes);
}

size_t buffer_size_of(const ReadLimits& limits) {
  return std::max(limits.whole_file_max + 1, chunk_size_of(limits));
}

// Reads a file that fstat found to be at most `limits.whole_file_max` bytes into the thread's
// buffer and normalises it. nullopt inside when it turned out longer than that size (it grew
// since, or it is a kernel file that reports none): the caller then takes the chunked path,
// which gives the same digest.
FileResult<std::optional<std::string_view>> read_small(const RegularFile& file,
                                                       const ReadLimits& limits, bool normalize,
                                                       std::string_view path) {
  using Small = std::optional<std::string_view>;
  // One byte more than the size, so that a file that did not change ends in a short read.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(file.size, limits.whole_file_max)) + 1;
  TRY_ASSIGN(char* buffer, thread_buffer(want, path));
  TRY_ASSIGN(auto got, read_at(file.fd.get(), buffer, want, 0, file.size, path));
  if (!got) return unreadable<Small>();
  if (*got >= want) return readable(Small());
  size_t size = *got;
  if (normalize && !is_binary(std::string_view(buffer, size))) {
    size = normalize_line_endings(buffer, size);
  }
  return readable(Small(std::string_view(buffer, size)));
}

// Reads the whole file chunk by chunk into the thread's buffer and hands the content to `sink`
// in pieces, through `normalizer` when it is text and `normalize` holds. Returns the number of
// bytes read.
template <class Sink>
FileResult<uint64_t> for_each_piece_of(const RegularFile& file, const ReadLimits& limits,
                                       bool normalize, std::string_view path,
                                       ChunkNormalizer& normalizer, Sink&& sink) {
  size_t chunk = chunk_size_of(limits);
  TRY_ASSIGN(char* buffer, thread_buffer(buffer_size_of(limits), path));
  bool binary = false;
  uint64_t offset = 0;
  for (;;) {
    TRY_ASSIGN(auto got, read_at(file.fd.get(), buffer, chunk, offset, file.size, path));
    if (!got) return unreadable<uint64_t>();
    // The first chunk holds the first kTextProbeBytes bytes, or the whole content.
    if (offset == 0) binary = !normalize || is_binary(std::string_view(buffer, *got));
    offset += *got;
    if (binary) {
      sink(buffer, *got);
    } else {
      normalizer.feed(buffer, *got, sink);
    }
    if (*got < chunk) return readable(offset);
  }
}

// The digest of a file: `whole(content)` over the content read whole when the file is small,
// else (or when it grew past the limit meanwhile) `streamed()`.
template <class Value, class Whole, class Streamed>
FileResult<Value> digest_of_file(const RegularFile& file, const ReadLimits& limits, bool normalize,
                                 std::string_view path, Whole whole, Streamed streamed) {
  // A host's thread has no end that gives its buffer back (thread.h): it keeps none.
  struct ForeignThreadRelease {
    ~ForeignThreadRelease() {
      if (!is_library_thread()) release_thread_buffer();
    }
  } release;
  if (file.size <= limits.whole_file_max) {
    TRY_ASSIGN(auto small, read_small(file, limits, normalize, path));
    if (!small) return unreadable<Value>();
    if (*small) return readable(whole(**small));
  }
  return streamed();
}

FileResult<uint64_t> streamed_xxh3(const RegularFile& file, const ReadLimits& limits,
                                   bool normalize, std::string_view path) {
  Xxh3Stream stream;
  ChunkNormalizer normalizer;
  TRY_ASSIGN(auto read,
             for_each_piece_of(file, limits, normalize, path, normalizer,
                               [&](const char* data, size_t size) { stream.update(data, size); }));
  if (!read) return unreadable<uint64_t>();
  return readable(stream.digest());
}

FileResult<GitDigest> streamed_git_digest(const RegularFile& file, const ReadLimits& limits,
                                          bool normalize, std::string_view path) {
  // The header needs the normalised length before the content. The first pass guesses the size
  // of the open file, which is right for binary content and for text without CR LF; once a CR
  // is dropped it stops hashing and only counts. The next pass then knows the length, and is
  // kept only if the file yields that length again: a file whose length keeps changing under the
  // passes is reported unreadable rather than with an id that no content of it has.
  constexpr int kPasses = 3;
  uint64_t header_length = file.size;
  for (int pass = 0; pass < kPasses; ++pass) {
    bool guessing = pass == 0;
    Sha1 sha1(header_length);
    ChunkNormalizer normalizer;
    uint64_t length = 0;
    bool hashing = true;
    TRY_ASSIGN(auto read,
               for_each_piece_of(
                   file, limits, normalize, path, normalizer, [&](const char* data, size_t size) {
                     length += size;
                     if (length > header_length || (guessing && normalizer.dropped_any())) {
                       hashing = false;
                     }
                     if (hashing) sha1.update(data, size);
                   }));
    if (!read) return unreadable<GitDigest>();
    GitDigest digest = sha1.finish();
    if (hashing && length == header_length) return readable(std::move(digest));
    header_length = length;
  }
  return unreadable<GitDigest>();
}

}  // namespace

bool is_binary(std::string_view content) {
  return std::memchr(content.data(), '\0', std::min(content.size(), kTextProbeBytes)) != nullptr;
}

size_t normalize_line_endings(char* data, size_t size) {
  bool ends_in_cr = false;
  return normalize_chunk(data, size, &ends_in_cr);
}

FileResult<std::string> read_content(const AnchoredPath& where, DigestRule rule) {
  return with_open_file<std::string>(
      where, rule,
      [&](const RegularFile& file, std::string_view path) -> FileResult<std::string> {
        // One more byte than reported, so that a file that did not change ends in a short read.
        size_t capacity = static_cast<size_t>(file.size) + 1;
        std::string content;
        size_t size = 0;
        for (;;) {
          content.resize(capacity);
          TRY_ASSIGN(auto got, read_at(file.fd.get(), content.data() + size, capacity - size, size,
                                       file.size, path));
          if (!got) return unreadable<std::string>();
          size += *got;
          if (size < capacity) break;
          capacity *= 2;
        }
        if (rule.normalize_line_endings && !is_binary(std::string_view(content.data(), size))) {
          size = normalize_line_endings(content.data(), size);
        }
        content.resize(size);
        return readable(std::move(content));
      },
      [](std::string_view target) { return std::string(target); });
}

uint64_t xxh3_digest(std::string_view content) {
  return xxh3_kernel().hash(content.data(), content.size());
}

GitDigest git_blob_digest(std::string_view content) {
  Sha1 sha1(content.size());
  sha1.update(content.data(), content.size());
  return sha1.finish();
}

FileResult<uint64_t> file_xxh3_digest(const AnchoredPath& where, const ReadLimits& limits,
                                      DigestRule rule, PathStatus* opened) {
  const bool normalize = rule.normalize_line_endings;
  return with_open_file<uint64_t>(
      where, rule,
      [&](const RegularFile& file, std::string_view path) {
        if (opened != nullptr) *opened = file.status;
        return digest_of_file<uint64_t>(file, limits, normalize, path, xxh3_digest, [&] {
          return streamed_xxh3(file, limits, normalize, path);
        });
      },
      xxh3_digest);
}

FileResult<GitDigest> file_git_digest(const AnchoredPath& where, const ReadLimits& limits,
                                      DigestRule rule, PathStatus* opened) {
  const bool normalize = rule.normalize_line_endings;
  return with_open_file<GitDigest>(
      where, rule,
      [&](const RegularFile& file, std::string_view path) {
        if (opened != nullptr) *opened = file.status;
        return digest_of_file<GitDigest>(file, limits, normalize, path, git_blob_digest, [&] {
          return streamed_git_digest(file, limits, normalize, path);
        });
      },
      git_blob_digest);
}

}  // namespace treesum
