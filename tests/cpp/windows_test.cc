// The Windows backend through the walk and the digests: working directories written with
// backslashes, slashes and a drive letter; paths beyond 260 characters; names that are not
// ASCII and names that are not valid UTF-16; reparse points, which the walk never enters.
// Runs under wine on the build machine (wine64 build-win/treesum_tests.exe).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/utf8.h"
#include "glob/walk.h"
#include "phase/digests.h"
#include "phase/file_set.h"
#include "phase/path_key.h"

namespace treesum {
namespace {

std::wstring widen(const std::string& utf8) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& wide) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// A temporary directory, made and removed with the system's own wide calls on "\\?\" paths, so
// that the fixture does not go through the layer it tests.
class WindowsTree {
 public:
  WindowsTree() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, n);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    root_ = base + L"\\treesum-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(::GetTickCount64());
    EXPECT_TRUE(::CreateDirectoryW(long_form(root_).c_str(), nullptr));
  }
  ~WindowsTree() { remove(long_form(root_)); }

  // The root as UTF-8, written as Windows writes it ("C:\users\...").
  std::string root() const { return narrow(root_); }

  // Creates `relative` ("/" between components) with `content`, and the directories above it;
  // false when the file system refuses the name.
  bool write(const std::wstring& relative, const std::string& content) const {
    std::wstring path = root_;
    size_t start = 0;
    for (size_t slash; (slash = relative.find(L'/', start)) != std::wstring::npos;) {
      path += L"\\" + relative.substr(start, slash - start);
      ::CreateDirectoryW(long_form(path).c_str(), nullptr);
      start = slash + 1;
    }
    path += L"\\" + relative.substr(start);
    HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool wrote =
        ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size();
    ::CloseHandle(file);
    return wrote;
  }

  // A directory symbolic link `relative` to `target`, a name beside it; false when the system
  // refuses one.
  bool link_directory(const std::wstring& relative, const std::wstring& target) const {
    std::wstring link = long_form(root_ + L"\\" + relative);
    // Wine says yes and makes nothing: the link must be there afterwards.
    return ::CreateSymbolicLinkW(
               link.c_str(), target.c_str(),
               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  static std::wstring long_form(const std::wstring& path) { return L"\\\\?\\" + path; }

  static void remove(const std::wstring& dir) {
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = dir + L"\\" + name;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          remove(path);
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          ::RemoveDirectoryW(path.c_str());
        } else {
          ::DeleteFileW(path.c_str());
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(dir.c_str());
  }

  std::wstring root_;
};

// Five levels of 60 characters: a file path beyond 260 characters whatever the temporary
// directory.
std::wstring long_relative() {
  std::wstring path;
  for (int i = 0; i < 5; ++i) path += std::wstring(60, static_cast<wchar_t>(L'a' + i)) + L"/";
  return path + L"f.txt";
}

std::set<std::string> walked(const std::string& cwd) {
  HashGlobOptions options;
  options.cwd = cwd;
  auto files = find_matching_files({}, options);
  std::set<std::string> paths;
  EXPECT_TRUE(files.ok());
  if (!files.ok() || !files.value()) return paths;
  std::unique_ptr<FileSet> set = std::move(files).value();
  for (size_t i = 0; i < set->parts(); ++i) {
    PathList part = set->take_part(i);
    for (PathText path : part) {
      std::string full;
      set->root().join(path.view(), full);
      paths.insert(full);
    }
  }
  return paths;
}

// Whatever way the working directory is written, the walk returns it as written, followed by
// "/" and the names; the keys of the digests are the same, with "/" between components; a long
// path and non-ASCII names are listed, read and hashed; the ignore file counts; nothing below a
// directory link is walked.
TEST(WindowsWalk, WorkingDirectoryAsWrittenLongPathsAndNamesAndNoReparsePoints) {
  WindowsTree tree;
  ASSERT_TRUE(tree.write(L"a.txt", "hello\n"));
  ASSERT_TRUE(tree.write(L"sub/b.txt", "b\r\n"));
  ASSERT_TRUE(tree.write(L"caf\u00e9/\u65e5\u672c.txt", "x"));
  ASSERT_TRUE(tree.write(long_relative(), "hello\n"));
  ASSERT_TRUE(tree.write(L".ignore", "ignored.txt\n"));
  ASSERT_TRUE(tree.write(L"ignored.txt", ""));
  bool linked = tree.link_directory(L"link", L"sub");

  const std::string native = tree.root();
  std::string slashes = native;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  const std::map<std::string, std::string> expected_ids = {
      {".ignore", "f89d64dab6bbf0db7bfd8b939dfe59b2e7977894"},
      {"a.txt", "ce013625030ba8dba906f756967f9e9ca394464a"},
      {"sub/b.txt", "61780798228d17af2d34fce4cfbdf35556832472"},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "c1b0730e0133447badcfd47fd144e254807b06e1"},
      {narrow(long_relative()), "ce013625030ba8dba906f756967f9e9ca394464a"},
  };
  struct Form {
    std::string cwd;   // as the caller writes it
    std::string join;  // what the walk puts between it and the names
  } forms[] = {{native, "/"}, {slashes, "/"}, {slashes + "/", ""}, {native + "\\", "/"}};
  for (const Form& form : forms) {
    std::set<std::string> expected;
    for (const auto& [relative, id] : expected_ids)
      expected.insert(form.cwd + form.join + relative);
    EXPECT_EQ(walked(form.cwd), expected) << form.cwd << (linked ? "" : " (no link made)");

    HashGlobOptions options;
    options.cwd = form.cwd;
    auto ids = hash_glob_git({}, options);
    ASSERT_TRUE(ids.ok());
    std::map<std::string, std::string> got;
    for (auto& [key, id] : ids.value()) got[key] = id ? *id : "unreadable";
    ASSERT_EQ(got.size(), expected_ids.size()) << form.cwd;
    for (const auto& [relative, id] : expected_ids) {
      ASSERT_EQ(got.count(relative), 1u) << form.cwd << " has no key " << relative;
      EXPECT_EQ(got[relative], id) << form.cwd << " " << relative;
    }
  }

  // `hash` of names written either way, relative and absolute, gives the same keys.
  auto named = hash_paths_git(
      full_paths(native, {"sub\\b.txt", "sub/b.txt", native + "\\a.txt", slashes + "/a.txt"}),
      native);
  ASSERT_TRUE(named.ok());
  std::set<std::string> keys;
  for (auto& [key, id] : named.value()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"a.txt", "sub/b.txt"}));
}

// A name that is not valid UTF-16 (a lone surrogate) is listed in a form that opens the file
// again, and reads as U+FFFD in the texts returned, as any name that is not UTF-8.
TEST(WindowsWalk, ANameThatIsNotUtf16IsListedOpenedAndReplacedInText) {
  WindowsTree tree;
  std::wstring name = L"bad";
  name += static_cast<wchar_t>(0xD800);
  name += L".txt";
  if (!tree.write(name, "x")) GTEST_SKIP() << "the file system here refuses a lone surrogate";
  std::set<std::string> paths = walked(tree.root());
  ASSERT_EQ(paths.size(), 1u);
  const std::string& path = *paths.begin();
  EXPECT_EQ(path, tree.root() + "/bad\xed\xa0\x80.txt");
  auto file = open_regular(kWorkingDirectory, path);
  EXPECT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(to_text_lossy(path.substr(tree.root().size())),
            "/bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt");
}

// Status queries: a directory link is a link without following and a directory with; a missing
// path is ENOENT; the working directory is absolute and canonical paths use "/".
TEST(WindowsFs, StatusOfLinksAndCanonicalPaths) {
  WindowsTree tree;
  ASSERT_TRUE(tree.write(L"sub/f.txt", "12345"));
  auto file = stat_at(kWorkingDirectory, tree.root() + "\\sub\\f.txt");
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(file.value->type, EntryType::Regular);
  EXPECT_EQ(file.value->size, 5u);
  EXPECT_GT(file.value->mtime_seconds, 1'600'000'000);
  // The file open for reading carries the same status (the digest cache records it).
  auto opened = open_regular(kWorkingDirectory, tree.root() + "\\sub\\f.txt");
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_EQ(opened.value->size, 5u);
  EXPECT_EQ(opened.value->status.type, EntryType::Regular);
  EXPECT_EQ(opened.value->status.mode, file.value->mode);
  EXPECT_EQ(opened.value->status.size, 5u);
  EXPECT_EQ(opened.value->status.mtime_seconds, file.value->mtime_seconds);
  EXPECT_EQ(opened.value->status.mtime_nanoseconds, file.value->mtime_nanoseconds);
  EXPECT_EQ(opened.value->status.inode, file.value->inode);
  EXPECT_EQ(stat_at(kWorkingDirectory, tree.root() + "\\missing").error, ENOENT);
  if (tree.link_directory(L"link", L"sub")) {
    auto link = stat_at(kWorkingDirectory, tree.root() + "/link", Links::NoFollow);
    ASSERT_TRUE(link.ok()) << link.error;
    EXPECT_EQ(link.value->type, EntryType::Symlink);
    auto target = stat_at(kWorkingDirectory, tree.root() + "/link");
    ASSERT_TRUE(target.ok()) << target.error;
    EXPECT_EQ(target.value->type, EntryType::Directory);
    EXPECT_EQ(open_directory(kWorkingDirectory, tree.root() + "/link", Links::NoFollow).error,
              ELOOP);
  }
  auto canonical = canonical_path(tree.root() + "\\sub\\..\\sub");
  ASSERT_TRUE(canonical.ok()) << canonical.error;
  std::string slashes = tree.root();
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  EXPECT_EQ(canonical.value->back(), 'b');
  EXPECT_NE(canonical.value->find(":/"), std::string::npos) << *canonical.value;
  EXPECT_EQ(canonical.value->find('\\'), std::string::npos) << *canonical.value;
  auto cwd = working_directory();
  ASSERT_TRUE(cwd.ok());
  EXPECT_TRUE(is_absolute_path(*cwd.value)) << *cwd.value;
}

// A working directory below a repository's top: the ".gitignore" of the top, found through the
// canonical path of the working directory ("C:/..."), still applies.
TEST(WindowsWalk, AnAncestorsGitignoreApplies) {
  WindowsTree tree;
  ASSERT_TRUE(tree.write(L".git/HEAD", "ref: refs/heads/main\n"));
  ASSERT_TRUE(tree.write(L".gitignore", "*.log\n"));
  ASSERT_TRUE(tree.write(L"sub/a.txt", "a"));
  ASSERT_TRUE(tree.write(L"sub/x.log", "x"));
  const std::string cwd = tree.root() + "\\sub";
  EXPECT_EQ(walked(cwd), (std::set<std::string>{cwd + "/a.txt"}));
}

// More subdirectories than the walk keeps open ahead of time: those beyond are opened by their
// whole walker path ("C:\\...\\tree/d7"), which must name the same directory.
TEST(WindowsWalk, DirectoriesOpenedByTheirWalkerPath) {
  WindowsTree tree;
  std::set<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    std::wstring dir = L"d" + std::to_wstring(i);
    ASSERT_TRUE(tree.write(dir + L"/f.txt", ""));
    expected.insert(tree.root() + "/" + narrow(dir) + "/f.txt");
  }
  EXPECT_EQ(walked(tree.root()), expected);
}

// Names are UTF-16 that need not be valid; the layer hands them over as WTF-8 and takes WTF-8
// back, so a lone surrogate survives the round trip. Environment variables carry any UTF-16,
// here as the value read and as the name looked up.
TEST(WindowsFs, Utf16AndWtf8RoundTrip) {
  struct Case {
    std::wstring wide;
    std::string bytes;
  } cases[] = {
      {L"plain", "plain"},
      {L"caf\u00e9", "caf\xc3\xa9"},
      {L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}, "a\xf0\x9f\x98\x80"},
      {std::wstring{L'a', wchar_t(0xD800), L'b'},
       "a\xed\xa0\x80"
       "b"},
      {std::wstring{L'a', wchar_t(0xDC00)}, "a\xed\xb0\x80"},
      {std::wstring{wchar_t(0xDBFF)}, "\xed\xaf\xbf"},
      {std::wstring{wchar_t(0xD800), wchar_t(0xD800), wchar_t(0xDC00)},
       "\xed\xa0\x80\xf0\x90\x80\x80"},
  };
  std::string problems;
  int row = 0;
  for (const Case& c : cases) {
    std::wstring name = L"TREESUM_TEST_" + std::to_wstring(row) + c.wide;
    ::SetEnvironmentVariableW(name.c_str(), c.wide.c_str());
    auto value = environment_variable(("TREESUM_TEST_" + std::to_string(row) + c.bytes).c_str());
    if (!value) {
      problems += "row " + std::to_string(row) + ": the name was not found; ";
    } else if (*value != c.bytes) {
      problems += "row " + std::to_string(row) + ": the value read differs; ";
    }
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ++row;
  }
  EXPECT_EQ(problems, "");
  // Bytes that are not WTF-8 name nothing that a valid name could be confused with.
  ::SetEnvironmentVariableW(L"TREESUM_TEST_\uFFFD", L"replacement");
  EXPECT_EQ(environment_variable("TREESUM_TEST_\xff"), std::optional<std::string>("replacement"));
  ::SetEnvironmentVariableW(L"TREESUM_TEST_\uFFFD", nullptr);
}

}  // namespace
}  // namespace treesum
