/*
 * Checks the XXH3 and git blob digests of files, and the normalised content they are computed
 * from, against results obtained another way. Most tests write a raw file and a normalised copy
 * into a temporary tree, let the git and xxhsum helpers digest the copy, and expect our digests of
 * the raw file to match. The same files go through several read limits, so that the whole-file and
 * the chunked path must agree. Later tests cover objects that have no digest, links, a kernel file
 * with a misreported size, the choice of hash kernel, and the reuse of read buffers between
 * threads.
 */
#include "hasher/digest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/thread.h"
#include "hash_fixture.h"
#include "hasher/xxh3.h"

namespace treesum {
namespace {

using hash_testing::generated_text;
using hash_testing::git_blob_ids;
using hash_testing::reference_normalized;
using hash_testing::xxhsum_h3;
using testing_support::TempTree;

// The git id and the XXH3 value of zero bytes. They also apply to a file that holds just one CR,
// because normalising leaves nothing of it.
constexpr char kEmptyBlob[] = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
constexpr uint64_t kEmptyXxh3 = 3244421341483603138ull;

// Limits that push a file of a few tens of kilobytes through the chunked path in many chunks.
constexpr ReadLimits kTinyLimits{8192, 8192};

// Both digests of the file at `path`, read under `limits` by `rule`, are the ones given.
void expect_file_digests(const std::string& path, const ReadLimits& limits, DigestRule rule,
                         uint64_t xxh3, const std::string& git) {
  // The label knows two rules: whatever is not kStoredRule is reported as the library rule.
  SCOPED_TRACE(rule == kStoredRule ? "stored rule" : "library rule");
  auto xxh3_now = file_xxh3_digest(path, limits, rule);
  auto git_now = file_git_digest(path, limits, rule);
  // An outcome has two layers: ok() tells whether the call worked, and the optional inside tells
  // whether the file gave a digest. Returning here keeps value() from being asked of a failed
  // outcome, while the caller's loop goes on to its next case.
  if (!(xxh3_now.ok() && git_now.ok())) {
    ADD_FAILURE() << "a digest failed";
    return;
  }
  EXPECT_EQ(xxh3_now.value(), std::optional<uint64_t>(xxh3));
  EXPECT_EQ(git_now.value(), std::optional<std::string>(git));
}

// Text of `size` bytes with a CR LF pair at offsets 100, 200 and so on, then `byte` put at
// `offset`, which must be below `size`. The pairs make a wrong text-or-binary decision visible,
// since text loses its CRs and binary content keeps them.
std::string with_byte_at(size_t size, size_t offset, char byte) {
  std::string content(size, 'x');
  for (size_t i = 100; i + 1 < size; i += 100) {
    content[i] = '\r';
    content[i + 1] = '\n';
  }
  // Set after the pairs, so it may overwrite one. With size 9000 and offset 8000 the NUL replaces
  // the CR of the pair at 8000 and 8001, so 88 of the 89 pairs are left and the normalised text
  // has 8912 bytes. Offset 7999 hits an 'x' and leaves the pairs whole.
  content[offset] = byte;
  return content;
}

// One row of the table. `normalized` is what the library rule must make of `raw`; under the stored
// rule the expected content is `raw` itself.
struct ContentCase {
  const char* name;
  std::string raw;
  std::string normalized;
};

// The rule behind the rows: a CR is dropped when an LF follows it or when it is the last byte, and
// stays otherwise. The result is not normalised again, so "a\r\r\nb" becomes "a\r\nb" and "\r\r"
// becomes "\r". A NUL among the first 8000 bytes (offsets 0 to 7999) marks the content as binary,
// which is kept unchanged.
std::vector<ContentCase> content_cases() {
  std::string nul_7999 = with_byte_at(9000, 7999, '\0');
  std::string nul_8000 = with_byte_at(9000, 8000, '\0');
  // Rows with a NUL near the start give their length explicitly, because a plain literal would end
  // at the NUL.
  return {
      {"empty", "", ""},
      {"lone CR", "\r", ""},
      {"lone LF", "\n", "\n"},
      {"LF endings", "a\nb\n", "a\nb\n"},
      {"CR LF endings", "a\r\nb\r\n", "a\nb\n"},
      {"CR CR LF", "a\r\r\nb", "a\r\nb"},
      {"CR before another byte", "a\rb\r c", "a\rb\r c"},
      {"final CR", "a\nb\r", "a\nb"},
      {"two final CRs", "a\r\r", "a\r"},
      {"LF CR", "\n\r", "\n"},
      {"CR LF LF CR CR LF", "\r\n\n\r\r\n", "\n\n\r\n"},
      {"only CR LF pairs", "\r\n\r\n\r\n", "\n\n\n"},
      {"NUL at offset 7999 keeps CR LF", nul_7999, nul_7999},
      {"NUL at offset 8000 is text", nul_8000, reference_normalized(nul_8000)},
      {"NUL first", std::string("\0\r\n", 3), std::string("\0\r\n", 3)},
  };
}

// The tools see the normalised bytes; our digests see the raw file.
TEST(Digest, ContentTableAgainstGitAndXxhsum) {
  TempTree dir;
  auto cases = content_cases();
  std::vector<std::string> raw_paths, normalized_paths;
  // Files are named by index, so that position i means the same case in the paths, the tools'
  // results and the table.
  for (size_t i = 0; i < cases.size(); ++i) {
    raw_paths.push_back(dir.write("raw/" + std::to_string(i), cases[i].raw));
    normalized_paths.push_back(dir.write("norm/" + std::to_string(i), cases[i].normalized));
  }
  auto git_ids = git_blob_ids(normalized_paths);
  auto xxh3s = xxhsum_h3(normalized_paths);
  // Under the stored rule the tools see the very files.
  auto stored_git_ids = git_blob_ids(raw_paths);
  auto stored_xxh3s = xxhsum_h3(raw_paths);
  // The loop below indexes all four result lists by case, so a tool that returned too few lines
  // must stop the test here.
  ASSERT_EQ(git_ids.size(), cases.size());
  ASSERT_EQ(xxh3s.size(), cases.size());
  ASSERT_EQ(stored_git_ids.size(), cases.size());
  ASSERT_EQ(stored_xxh3s.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto content = read_content(raw_paths[i]);
    if (!(content.ok() && content.value().has_value())) {
      ADD_FAILURE() << "cannot read the file";
      continue;
    }
    EXPECT_EQ(*content.value(), cases[i].normalized);
    EXPECT_EQ(xxh3_digest(*content.value()), xxh3s[i]);
    EXPECT_EQ(git_blob_digest(*content.value()), git_ids[i]);
    // Rows that fit into 8192 bytes also run under the tiny limits; the two 9000-byte rows are the
    // ones longer than that.
    for (const ReadLimits& limits : {ReadLimits{}, kTinyLimits}) {
      expect_file_digests(raw_paths[i], limits, kLibraryRule, xxh3s[i], git_ids[i]);
      expect_file_digests(raw_paths[i], limits, kStoredRule, stored_xxh3s[i], stored_git_ids[i]);
    }
    EXPECT_EQ(read_content(raw_paths[i], kStoredRule).value(),
              std::optional<std::string>(cases[i].raw));
  }
}

TEST(Digest, EmptyContentHasTheKnownDigests) {
  EXPECT_EQ(xxh3_digest(""), kEmptyXxh3);
  EXPECT_EQ(git_blob_digest(""), kEmptyBlob);
  TempTree dir;
  // Content that normalises to nothing still has a digest, that of the empty blob; it must not be
  // taken for an unreadable file, which gives an empty optional.
  auto lone_cr = file_git_digest(dir.write("cr", "\r"));
  ASSERT_TRUE(lone_cr.ok());
  EXPECT_EQ(lone_cr.value(), std::optional<std::string>(kEmptyBlob));
}

// Lengths across XXH3's classes (0-16, 17-128, 129-240, longer, several 1024-byte blocks) and
// around the whole-file limit, as text with CR LF and as binary.
TEST(Digest, GeneratedFilesAgainstGitAndXxhsum) {
  TempTree dir;
  const size_t lengths[] = {1,
                            3,
                            4,
                            8,
                            9,
                            16,
                            17,
                            64,
                            127,
                            128,
                            129,
                            239,
                            240,
                            241,
                            1023,
                            1024,
                            1025,
                            4095,
                            4096,
                            5000,
                            8191,
                            8192,
                            8193,
                            65536 + 7,
                            (size_t{1} << 20) - 1,
                            size_t{1} << 20,
                            (size_t{1} << 20) + 1};
  std::vector<std::string> raw_paths, normalized_paths, raws;
  // Each file gets its own seed, so the text and the binary file of one length differ in more than
  // the NUL.
  uint32_t seed = 1;
  for (size_t length : lengths) {
    for (bool binary : {false, true}) {
      std::string raw = generated_text(length, seed++);
      // The NUL must fall within the first 8000 bytes for the file to count as binary. It goes to
      // the middle where that is early enough (offset 4096 of 8193 bytes) and otherwise to 7999,
      // the last offset that counts (65543 bytes, whose middle is 32771).
      if (binary) raw[raw.size() / 2 < 8000 ? raw.size() / 2 : 7999] = '\0';
      std::string name = std::to_string(length) + (binary ? ".bin" : ".txt");
      raw_paths.push_back(dir.write("raw/" + name, raw));
      normalized_paths.push_back(dir.write("norm/" + name, reference_normalized(raw)));
      raws.push_back(raw);
    }
  }
  auto git_ids = git_blob_ids(normalized_paths);
  auto xxh3s = xxhsum_h3(normalized_paths);
  ASSERT_EQ(git_ids.size(), raw_paths.size());
  ASSERT_EQ(xxh3s.size(), raw_paths.size());
  for (size_t i = 0; i < raw_paths.size(); ++i) {
    SCOPED_TRACE(raw_paths[i]);
    // The 8000 in the last limits equals the length of the range searched for a NUL, and the
    // longer binary files have theirs on its last byte.
    for (const ReadLimits& limits : {ReadLimits{}, kTinyLimits, ReadLimits{0, 8000}}) {
      expect_file_digests(raw_paths[i], limits, kLibraryRule, xxh3s[i], git_ids[i]);
    }
  }
}

// Every chunk border of the chunked path gets a CR before it and an LF after it, or one of the
// other pairs that decide whether a CR stays: the digests must equal those of the whole file.
TEST(Digest, ChunkedPathMatchesWholeFileAcrossChunkBorders) {
  // A CR that ends a chunk cannot be judged until the first byte of the next chunk, or the end of
  // the file, is known. The table pairs such endings with what may follow, along with pairs that
  // leave nothing undecided, such as CR LF before LF.
  TempTree dir;
  const size_t chunk = kTinyLimits.chunk_size;
  struct Border {
    const char* name;
    const char* before;  // the last bytes of a chunk
    const char* after;   // the first bytes of the next
  } borders[] = {
      {"CR | LF", "\r", "\n"},      {"CR | other", "\r", "x"},    {"CR CR | LF", "\r\r", "\n"},
      {"CR | CR LF", "\r", "\r\n"}, {"CR LF | LF", "\r\n", "\n"}, {"LF | CR LF", "\n", "\r\n"},
      {"CR | CR", "\r", "\r"},
  };
  std::vector<std::string> raw_paths, normalized_paths;
  for (const Border& border : borders) {
    for (size_t chunks : {2, 3, 7}) {
      for (bool ends_in_cr : {false, true}) {
        // With `ends_in_cr` the file stops exactly on a chunk border (2 chunks: 16384 bytes), so
        // its last CR has no byte after it. Otherwise 123 more bytes follow the last border (16507
        // bytes), which leaves room for `after` there.
        std::string raw = generated_text(chunks * chunk + (ends_in_cr ? 0 : 123), chunks);
        for (size_t k = 1; k <= chunks; ++k) {
          size_t at = k * chunk;
          size_t before = std::strlen(border.before);
          // Both replacements swap equally many bytes, so the later borders stay at multiples of
          // the chunk size.
          raw.replace(at - before, before, border.before);
          // At the end of the file there is no next chunk; writing `after` there would make the
          // file longer.
          if (at < raw.size()) raw.replace(at, std::strlen(border.after), border.after);
        }
        raw.resize(chunks * chunk + (ends_in_cr ? 0 : 123));
        if (ends_in_cr) raw.back() = '\r';
        std::string name =
            std::string(border.name) + " " + std::to_string(chunks) + (ends_in_cr ? " cr" : "");
        // Makes a plain file name of the label: "CR | LF 2 cr" becomes "CR___LF_2_cr". The border
        // still shows as three underscores, so "CR CR | LF" and "CR | CR LF" do not end up as the
        // same file.
        for (char& c : name) c = c == '|' || c == ' ' ? '_' : c;
        raw_paths.push_back(dir.write("raw/" + name, raw));
        normalized_paths.push_back(dir.write("norm/" + name, reference_normalized(raw)));
      }
    }
  }
  auto git_ids = git_blob_ids(normalized_paths);
  auto xxh3s = xxhsum_h3(normalized_paths);
  ASSERT_EQ(git_ids.size(), raw_paths.size());
  for (size_t i = 0; i < raw_paths.size(); ++i) {
    SCOPED_TRACE(raw_paths[i]);
    auto whole = read_content(raw_paths[i]);
    if (!(whole.ok() && whole.value().has_value())) {
      ADD_FAILURE() << "cannot read the file";
      continue;
    }
    auto xxh3 = file_xxh3_digest(raw_paths[i], kTinyLimits);
    auto git = file_git_digest(raw_paths[i], kTinyLimits);
    if (!(xxh3.ok() && git.ok())) {
      ADD_FAILURE() << "a digest failed";
      continue;
    }
    // Compared with our own whole-file reading first and then with the tool, so a failure shows
    // whether the chunked path alone is wrong or the normalising as well.
    EXPECT_EQ(xxh3.value(), std::optional<uint64_t>(xxh3_digest(*whole.value())));
    EXPECT_EQ(xxh3.value(), std::optional<uint64_t>(xxh3s[i]));
    EXPECT_EQ(git.value(), std::optional<std::string>(git_ids[i]));
  }
}

TEST(Digest, UnreadableObjectsGiveNoDigestAtOnce) {
  TempTree dir;
  std::string target = dir.write("target.txt", "a\r\nb\r\n");
  std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socket_path = dir.path("socket");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below also writes a terminating NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the file system, which the list below then names
  // as a path.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Each of these must give a successful outcome without a digest, and without waiting: a plain
  // open of a FIFO that has no writer blocks, and /dev/zero has no end. /dev/null reads as empty
  // but must not get the digest of empty content. The path with a NUL inside would, if cut there
  // as a C string, name the existing target.txt.
  const std::string unreadable[] = {
      dir.path("missing"),
      dir.mkdir("directory"),
      dir.symlink(dir.path("nowhere"), "dangling"),
      dir.path("target.txt/below-a-file"),
      fifo,
      socket_path,
      "/dev/zero",
      "/dev/null",
      std::string(target + std::string(1, '\0') + "suffix"),
      "",
  };
  for (const std::string& path : unreadable) {
    SCOPED_TRACE(path);
    auto content = read_content(path);
    auto xxh3 = file_xxh3_digest(path);
    auto git = file_git_digest(path);
    if (!(content.ok() && xxh3.ok() && git.ok())) {
      ADD_FAILURE() << "a read failed";
      continue;
    }
    EXPECT_FALSE(content.value().has_value());
    EXPECT_FALSE(xxh3.value().has_value());
    EXPECT_FALSE(git.value().has_value());
  }
  ::close(listener);
}

TEST(Digest, SymlinkGivesTheTargetsDigests) {
  TempTree dir;
  std::string target = dir.write("target.txt", "line\r\nline\r\n");
  std::string link = dir.symlink(target, "link");
  // This target is relative, so it is resolved from the directory that holds the link.
  std::string chained = dir.symlink("link", "link-to-link");
  for (const std::string& path : {link, chained}) {
    EXPECT_EQ(file_xxh3_digest(path).value(), file_xxh3_digest(target).value());
    EXPECT_EQ(file_git_digest(path).value(), file_git_digest(target).value());
    // Two unreadable files would also compare equal above, as two empty optionals; this line
    // proves that the target's content was really read.
    EXPECT_EQ(read_content(path).value(), std::optional<std::string>("line\nline\n"));
  }
}

// Without following links, a link is its target text (as git stores it), dangling or not; a link
// among the leading components still leads to its target.
TEST(Digest, LinksNotFollowedGiveTheirTargetText) {
  TempTree dir;
  std::string target = dir.write("sub/target.txt", "line\r\nline\r\n");
  std::string link = dir.symlink("sub/target.txt", "link");
  std::string dangling = dir.symlink("no\r\nwhere", "dangling");
  std::string through = dir.symlink("sub", "sub-link") + "/target.txt";
  // Both rules leave links unfollowed and differ in normalising. The dangling link's text has a CR
  // LF that must survive under either one, so link text is not normalised.
  for (DigestRule rule : {DigestRule{true, false}, kStoredRule}) {
    SCOPED_TRACE(rule.normalize_line_endings);
    EXPECT_EQ(file_git_digest(link, {}, rule).value(), git_blob_digest("sub/target.txt"));
    EXPECT_EQ(file_xxh3_digest(link, {}, rule).value(), xxh3_digest("sub/target.txt"));
    EXPECT_EQ(file_git_digest(dangling, {}, rule).value(), git_blob_digest("no\r\nwhere"));
    EXPECT_EQ(read_content(dangling, rule).value(), std::optional<std::string>("no\r\nwhere"));
    EXPECT_EQ(file_git_digest(through, {}, rule).value(),
              file_git_digest(target, {}, rule).value());
  }
}

// Kernel files report a size of 0 and hand their content out a page or so per read: reading
// stops only at a read that returns nothing, never at a short read past the reported size.
TEST(Digest, FileLongerThanItsReportedSizeIsReadToTheEnd) {
  const std::string path = "/proc/kallsyms";
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat status;
  // Without a file that is long and still reports size 0 there is nothing to test. The order
  // matters: `status` is looked at after stat has succeeded.
  if (raw.size() < 8192 || ::stat(path.c_str(), &status) != 0 || status.st_size != 0) {
    GTEST_SKIP() << path << " is not a misreported file here";
  }
  TempTree dir;
  // The tools get a normalised copy in an ordinary file. The kernel file itself is read several
  // times here, so the test relies on its content staying the same in between.
  std::string copy = dir.write("copy", reference_normalized(raw));
  uint64_t xxh3 = xxhsum_h3({copy})[0];
  std::string git = git_blob_ids({copy})[0];
  auto content = read_content(path);
  ASSERT_TRUE(content.ok() && content.value().has_value());
  EXPECT_EQ(content.value()->size(), reference_normalized(raw).size());
  for (const ReadLimits& limits : {ReadLimits{}, ReadLimits{size_t{64} << 20}}) {
    EXPECT_EQ(file_xxh3_digest(path, limits).value(), std::optional<uint64_t>(xxh3));
    EXPECT_EQ(file_git_digest(path, limits).value(), std::optional<std::string>(git));
  }
}

TEST(Digest, FileWithoutReadPermissionIsUnreadable) {
  // Mode 0 does not stop root from opening the file, so the expectations below would fail there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempTree dir;
  std::string path = dir.write("secret", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_FALSE(file_git_digest(path).value().has_value());
  EXPECT_FALSE(file_xxh3_digest(path).value().has_value());
}

// The run-time choice must not change a digest: every kernel this processor runs, one-shot and
// streamed in uneven splits, agrees with the scalar reference on every length class, and the
// one chosen is among them.
TEST(Digest, KernelsAndStreamingAgree) {
  std::vector<const Xxh3Kernel*> kernels;
#if defined(__x86_64__)
  kernels.push_back(&kXxh3Sse2);
  // SSE2 belongs to every x86-64 processor, but AVX2 does not, and running that kernel without it
  // would stop the test with an illegal instruction.
  if (__builtin_cpu_supports("avx2")) kernels.push_back(&kXxh3Avx2);
#elif defined(__aarch64__)
  kernels.push_back(&kXxh3Neon);
#endif
  // The reference is in the list too, so that its streamed form is checked against its one-shot
  // form.
  kernels.push_back(&kXxh3Scalar);
  // Compares addresses, so xxh3_kernel() has to return one of these very objects and not a copy.
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), &xxh3_kernel()), kernels.end());
  for (size_t length : {0, 1, 16, 17, 128, 129, 240, 241, 1024, 3000, 70000}) {
    std::string data = generated_text(length, static_cast<uint32_t>(length) + 7);
    uint64_t expected = kXxh3Scalar.hash(data.data(), data.size());
    EXPECT_EQ(xxh3_digest(data), expected) << length;
    for (const Xxh3Kernel* kernel : kernels) {
      SCOPED_TRACE(std::string(kernel->name) + " " + std::to_string(length));
      EXPECT_EQ(kernel->hash(data.data(), data.size()), expected);
      // XXH3 consumes long input in stripes of 64 bytes, so steps of 63 and 65 keep moving the
      // split within a stripe. For 241 bytes a step of 63 gives updates of 63, 63, 63 and 52
      // bytes. For length 0 no update happens, and the digest must be that of empty input.
      for (size_t step : {1, 63, 64, 65, 1000}) {
        Xxh3Stream stream(*kernel);
        for (size_t at = 0; at < data.size(); at += step) {
          stream.update(data.data() + at, std::min(step, data.size() - at));
        }
        EXPECT_EQ(stream.digest(), expected) << "step " << step;
      }
    }
  }
}

// A read buffer outlives its thread: the next thread to read takes the buffer of one that
// ended (the bytes the first left behind are still there, where a new mapping would hold
// zeros), and never one smaller than its read needs. The files are larger than any other
// test's, so that no buffer that those left could serve them.
TEST(Digest, ThreadsTakeTheReadBuffersOfThreadsThatEnded) {
  TempTree dir;
  // What one reading thread needs and leaves behind. The thread fills in the last three fields
  // through a pointer, so they may be read once it has been joined.
  struct Reader {
    std::string content;
    std::string path;
    std::optional<uint64_t> digest;
    Pages buffer;
    std::string past_end;  // 16 bytes of the buffer from 8 bytes after the content
  };
  // Runs one read on a new thread and waits for its end, so that its buffer is free before the
  // next call starts a thread. Files are named by size, so each call needs a content of another
  // length.
  auto read_on_thread = [&](std::string content) {
    Reader reader{
        content, dir.write("file" + std::to_string(content.size()), content), std::nullopt, {}, {}};
    ThreadHandle thread;
    auto entry = [](void* raw) -> void* {
      auto* r = static_cast<Reader*>(raw);
      // The limit, one byte under 16 MiB, is above the largest content (5 MiB), so that the file
      // is read whole into one buffer.
      auto digest = file_xxh3_digest(AnchoredPath(PathText(r->path)), ReadLimits{(16u << 20) - 1});
      if (digest.ok()) r->digest = digest.value();
      r->buffer = t_thread_buffer;
      // Needs 8 bytes of gap and 16 bytes to copy beyond the content; in a smaller buffer
      // `past_end` stays empty.
      if (r->buffer.size >= r->content.size() + 24) {
        r->past_end.assign(r->buffer.data + r->content.size() + 8, 16);
      }
      return nullptr;
    };
    EXPECT_TRUE(start_thread(&thread, "test-reader", Priority::Foreground, entry, &reader));
    join_thread(thread);
    // The contents are one repeated letter without CR or NUL, so normalising changes nothing and
    // the raw string's digest is the expected one.
    EXPECT_EQ(reader.digest, std::optional<uint64_t>(xxh3_digest(reader.content)));
    EXPECT_GT(reader.buffer.size, reader.content.size());
    return reader;
  };
  const size_t mib = size_t{1} << 20;
  Reader first = read_on_thread(std::string(3 * mib, 'a'));
  // Half a MiB shorter than the first, so the first content's tail is not overwritten: the 16
  // bytes checked start at 2.5 MiB + 8 and must still be 'a'.
  Reader second = read_on_thread(std::string(3 * mib - mib / 2, 'b'));
  Reader larger = read_on_thread(std::string(5 * mib, 'c'));
  EXPECT_EQ(second.buffer.data, first.buffer.data);
  EXPECT_EQ(second.past_end, std::string(16, 'a'));
  // 5 MiB do not fit into the buffer that served 3 MiB, so this thread must have got another one.
  EXPECT_NE(larger.buffer.data, first.buffer.data);
}

}  // namespace
}  // namespace treesum
