#include "common/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "phase/path_key.h"
#include "temp_tree.h"

namespace treesum {
namespace {

using testing_support::in_child;
using testing_support::TempTree;

// A directory chain below `tree` whose path is longer than PATH_MAX; returns its path relative
// to the tree. Made one level at a time relative to the level above, as nothing else can.
std::string deep_chain(const TempTree& tree, size_t depth) {
  std::string relative = "deep";
  int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  for (size_t i = 0; i < depth; ++i) {
    const char* name = i == 0 ? "deep" : "d";
    ::mkdirat(fd, name, 0755);
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    if (i > 0) relative += "/d";
  }
  int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(::write(file, "12345", 5), 5);
  ::close(file);
  ::close(fd);
  return relative + "/f.txt";
}

TEST(FsPaths, NulNamesNothingAndLongPathsResolveInPieces) {
  TempTree tree;
  tree.write("a.txt", "a");
  // The text before the NUL names a directory that a plain system call would take instead.
  std::string with_nul = tree.root() + std::string("\0/a.txt", 7);
  EXPECT_EQ(stat_at(kWorkingDirectory, with_nul).error, ENOENT);
  EXPECT_EQ(open_directory(kWorkingDirectory, with_nul, Links::Follow).error, ENOENT);
  EXPECT_EQ(open_regular(kWorkingDirectory, with_nul).error, ENOENT);
  EXPECT_EQ(canonical_path(with_nul).error, ENOENT);

  std::string deep = tree.path(deep_chain(tree, PATH_MAX / 2 + 10));
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  struct stat st;
  ASSERT_NE(::stat(deep.c_str(), &st), 0);  // what the layer is for
  ASSERT_EQ(errno, ENAMETOOLONG);
  auto status = stat_at(kWorkingDirectory, deep);
  ASSERT_TRUE(status.ok()) << status.error;
  EXPECT_EQ(status.value->size, 5u);
  EXPECT_EQ(status.value->type, EntryType::Regular);
  auto file = open_regular(kWorkingDirectory, deep);
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(file.value->size, 5u);
  // The same relative to a directory handle, and a directory is not a regular file.
  Fd root(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY));
  std::string relative = deep.substr(tree.root().size() + 1);
  EXPECT_TRUE(open_regular(root.get(), relative).ok());
  EXPECT_EQ(open_regular(root.get(), relative.substr(0, relative.rfind('/'))).error, EINVAL);
  EXPECT_EQ(tree.run("rm -rf deep"), 0);
}

TEST(FsPaths, DirectoryAnchorLocatesPathsBelowItsDirectory) {
  TempTree tree;
  tree.write("cwd/a.txt", "a");
  tree.write("cwd/sub/b.txt", "bb");
  tree.write("cwdx/c.txt", "ccc");
  const std::string cwd = tree.path("cwd");
  struct Case {
    std::string cwd, full;
    size_t offset;  // where the part that resolves from the handle begins; 0: the whole path
    int size;       // of what the path names, -1: nothing
  } cases[] = {
      {cwd, cwd + "/a.txt", cwd.size() + 1, 1},
      {cwd, cwd + "//sub/b.txt", cwd.size() + 2, 2},  // no "/" may lead the relative part
      {cwd + "/", cwd + "/sub/b.txt", cwd.size() + 1, 2},
      {cwd, cwd + "/", 0, -2},  // nothing follows: the path as it stands (a directory)
      {cwd, cwd, 0, -2},
      {cwd, tree.path("cwdx/c.txt"), 0, 3},  // begins with the text, not with the directory
      {cwd, "/etc/hostname-none", 0, -1},
      {tree.path("missing"), tree.path("missing/a.txt"), 0, -1},  // no handle
      {"", "treesum-no-such-file", 0, -1},
  };
  for (const Case& c : cases) {
    DirectoryAnchor anchor(c.cwd);
    AnchoredPath at = anchor.locate(c.full, CwdPrefix(c.cwd).relative(c.full));
    EXPECT_EQ(at.offset, c.offset) << c.cwd << " | " << c.full;
    EXPECT_EQ(at.dirfd == kWorkingDirectory, c.offset == 0) << c.cwd << " | " << c.full;
    EXPECT_EQ(at.full.view(), c.full);
    auto status = stat_at(at.dirfd, at.relative());
    int size = !status.ok()                                 ? -1
               : status.value->type == EntryType::Directory ? -2
                                                            : static_cast<int>(status.value->size);
    EXPECT_EQ(size, c.size) << c.cwd << " | " << c.full;
  }
}

// Every entry of a directory, each with the type `find` gives it, whatever the batches: a few
// thousand names take many reads of the smallest room a reader may be given.
TEST(FsListing, ListsEveryEntryWithItsType) {
  TempTree tree;
  tree.mkdir("d/sub");
  tree.write("d/file", "x");
  tree.symlink("file", "d/link");
  tree.symlink("missing", "d/dangling");
  tree.fifo("d/fifo");
  tree.write("d/" + std::string(255, 'n'), "");
  tree.write("d/caf\xc3\xa9 \xff", "");
  for (int i = 0; i < 3000; ++i) tree.write("d/many-" + std::to_string(i), "");

  auto dir = open_directory(kWorkingDirectory, tree.path("d"), Links::NoFollow);
  ASSERT_TRUE(dir.ok()) << dir.error;
  auto listing = DirectoryListing::open(std::move(*dir.value));
  ASSERT_TRUE(listing.ok()) << listing.error;
  std::set<std::string> listed;
  std::vector<char> room(kMinListingRoom);
  size_t reads = 0;
  for (;;) {
    auto n = listing.value->read(room.data(), room.size());
    ASSERT_TRUE(n.ok()) << n.error;
    if (*n.value == 0) break;
    ++reads;
    ListedEntries entries(room.data(), *n.value);
    for (ListedEntry entry; entries.next(entry);) {
      std::string name = entry.name;
      if (name == "." || name == "..") continue;
      EntryType type = entry.type;
      if (type == EntryType::Unknown) {  // the file system does not say: its status does
        auto status = stat_at(listing.value->handle(), entry.name, Links::NoFollow);
        ASSERT_TRUE(status.ok()) << name;
        type = status.value->type;
      }
      const char* letter = type == EntryType::Directory ? "d"
                           : type == EntryType::Regular ? "f"
                           : type == EntryType::Symlink ? "l"
                           : type == EntryType::Fifo    ? "p"
                                                        : "?";
      EXPECT_TRUE(listed.insert(name + " " + letter).second) << "listed twice: " << name;
    }
  }
  EXPECT_GT(reads, 10u);
  std::string found = tree.capture("cd d && find . -mindepth 1 -maxdepth 1 -printf '%f %y\\n'");
  std::set<std::string> expected;
  for (size_t at = 0, end; (end = found.find('\n', at)) != std::string::npos; at = end + 1) {
    expected.insert(found.substr(at, end - at));
  }
  EXPECT_EQ(expected.size(), 3007u);
  EXPECT_EQ(listed, expected);
}

TEST(FsSystem, ProcessorsRandomAndCanonicalPaths) {
  EXPECT_EQ(online_processors(), static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  unsigned char a[300] = {}, b[300] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));  // more than getentropy gives in one call
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::count(a + 256, a + 300, 0), 44);  // the tail was filled too

  TempTree tree;
  tree.write("real/f", "");
  tree.symlink("real", "link");
  auto canonical = canonical_path(tree.path("link/../link/f"));
  ASSERT_TRUE(canonical.ok()) << canonical.error;
  EXPECT_EQ(*canonical.value, tree.capture("realpath -e link/../link/f | tr -d '\\n'"));
  EXPECT_EQ(canonical_path(tree.path("missing")).error, ENOENT);
}

// The count of free descriptors is what can be opened, and a turn nested in another that meets
// a lasting shortage ends with EMFILE instead of waiting for its own outer turn to end.
TEST(FsShortage, FreeDescriptorsAreCountedAndANestedTurnEnds) {
  TempTree tree;
  const std::string path = tree.write("a.txt", "a");
  std::string outcome = in_child(
      [&]() -> std::string {
        std::string problems;
        auto limit_to = [](rlim_t n) {
          rlimit limit;
          ::getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = n;
          return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        };
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
          if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        for (size_t spare : {0, 1, 5}) {
          if (!limit_to(static_cast<rlim_t>(highest + 1))) return "setrlimit failed";
          // Fill the holes below the highest: then exactly `spare` more can be opened.
          std::vector<int> filler;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
          if (!limit_to(static_cast<rlim_t>(highest + 1 + spare))) return "setrlimit failed";
          std::optional<size_t> counted = free_descriptors();
          std::vector<int> more;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) more.push_back(fd);
          if (counted != more.size()) {
            problems += "counted " + (counted ? std::to_string(*counted) : std::string("nothing")) +
                        " free, opened " + std::to_string(more.size()) + "; ";
          }
          for (int fd : more) ::close(fd);
          if (spare == 0) {
            OpenTurn outer;
            OpenTurn inner;
            auto opened = inner.retry([&] { return open_readable(kWorkingDirectory, path); },
                                      "opening", path);
            if (opened.ok() || opened.error().message.find("EMFILE") == std::string::npos) {
              problems += "the nested open did not fail with EMFILE; ";
            }
          }
          for (int fd : filler) ::close(fd);
        }
        return problems;
      },
      5);
  // A body that hangs is ended by the alarm and reported so.
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace treesum
