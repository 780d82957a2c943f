// The Windows backend of the platform layer (Windows 10 and later): wide-character calls on
// "\\?\" paths, so that no path is held to 260 characters; opens relative to a directory handle
// through NtCreateFile; listings in large batches with GetFileInformationByHandleEx on the
// directory's handle; reparse points (symbolic links and junctions) never followed by the walk;
// the launcher on _beginthreadex; BCrypt's random numbers.
//
// Names. Windows names are UTF-16 and need not be valid: a lone surrogate is allowed. This layer
// turns them into WTF-8 (UTF-8, with a lone surrogate written as the three bytes UTF-8 would give
// its code point) and back, so that every name the walk lists can be opened again. A lone
// surrogate's bytes are not valid UTF-8, so everything above this layer treats such a name as it
// treats any name that is not UTF-8 (U+FFFD in the texts it returns). A path that is not WTF-8
// becomes U+FFFD for each byte that does not fit, which names nothing that exists.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <winternl.h>
#include <winioctl.h>
#include <bcrypt.h>
#include <process.h>
// clang-format on

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "common/fs.h"
#include "common/thread.h"

// msvcrt's splitting of the command line into wide arguments (what a wmain() program is given).
struct StartupInfo {
  // Zero, the value program_arguments passes, keeps malloc returning null on failure without
  // calling the C++ new handler.
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int wildcards,
                              StartupInfo* startup);

namespace treesum {
namespace {

// The errno value that stands for a Windows error code.
int errno_of(DWORD error) {
  // Several Windows codes share one errno value, so callers can handle a missing file or a refused
  // open as they would on POSIX. ERROR_INVALID_NAME counts as "not found", since a name Windows
  // cannot accept names no file. A code with no case of its own becomes EIO.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NOT_READY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    // Asking for the link text of something that is no link gives EINVAL, as readlink() does;
    // read_link_at relies on this.
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Must run before any other Windows call on the failing path, because a later call, even a
// CloseHandle, may overwrite the thread's last error.
int last_errno() {
  return errno_of(::GetLastError());
}

// NtCreateFile reports through its return value and not through GetLastError, so its status is
// first turned into a Windows error code and then takes the same table.
int errno_of_status(NTSTATUS status) {
  return errno_of(::RtlNtStatusToDosError(status));
}

// UTF-16 (valid or not) as WTF-8.
std::string wtf8_of(const wchar_t* text, size_t length) {
  std::string out;
  // One byte per unit is exact for ASCII; longer encodings make the string grow.
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    // Joins a high surrogate with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. The bound on i + 1 keeps a high surrogate at the very end from reading past
    // the text; it stays a lone one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      uint32_t low = static_cast<uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// WTF-8 as UTF-16; a byte that begins no well-formed sequence becomes U+FFFD.
std::wstring wide_of(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Checks the bound before the byte, so a sequence cut off by the end of the text is refused
  // without reading past it.
  auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  for (size_t i = 0; i < text.size();) {
    uint8_t b = byte(i);
    uint32_t c;
    size_t length;
    if (b < 0x80) {
      c = b, length = 1;
    } else if (b >= 0xC2 && b < 0xE0 && continuation(i + 1)) {
      c = ((b & 0x1F) << 6) | (byte(i + 1) & 0x3F), length = 2;
    } else if (b >= 0xE0 && b < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
      c = ((b & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F), length = 3;
      // Rejects overlong forms such as E0 80 80. Surrogates (D800 to DFFF) are let through on
      // purpose: strict UTF-8 would refuse them, and names holding a lone one could then not be
      // opened again.
      if (c < 0x800) c = 0xFFFD;
    } else if (b >= 0xF0 && b < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      c = ((b & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
          (byte(i + 3) & 0x3F);
      length = 4;
      // The lead byte alone does not settle the range: F0 80 80 80 is overlong and F4 90 80 80 is
      // 0x110000, one past the last code point.
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    } else {
      // Advances by a single byte, so decoding picks up again at the next byte and a valid
      // character after a stray one is kept.
      c = 0xFFFD, length = 1;
    }
    i += length;
    // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
    // D83D and whose lower ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

bool is_separator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

// The "\\?\" form of a whole path: made absolute against the working directory (and drive),
// "/" turned into "\", "." and ".." resolved as Windows does, by the text.
Outcome<std::wstring> long_path_of(const std::wstring& path) {
  // A path already in this form goes back as it stands. Windows passes such a path on as text,
  // without resolving "." or ".." and without turning "/" into "\".
  if (path.starts_with(L"\\\\?\\")) return path;
  // Called with no buffer, this returns the size needed with the ending NUL; the second call
  // returns the length without it. A result not below `size` therefore means the text no longer
  // fits, which can happen if the working directory changes in between.
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return Outcome<std::wstring>::failure(last_errno());
  std::wstring full(size, L'\0');
  DWORD written = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) return Outcome<std::wstring>::failure(last_errno());
  full.resize(written);
  // "\\server\share\..." (and "\\.\device"): the UNC form.
  if (full.starts_with(L"\\\\.\\")) return full;
  // "\\server\share\a" loses its first two characters and becomes "\\?\UNC\server\share\a".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  // A drive path just gains the prefix: "C:\a" becomes "\\?\C:\a".
  return L"\\\\?\\" + full;
}

// Whether `path`, relative, can be opened from a directory handle as it stands: NT resolves no
// "." or ".." and no drive.
bool opens_relative(const std::wstring& path) {
  if (path.empty()) return false;
  size_t start = 0;
  // Runs one step past the last character so that the end closes a component as a separator does.
  // "a/b" is checked as "a" at i = 1 and "b" at i = 3.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i]) && path[i] != L':') continue;
    // A colon marks a drive ("C:a") or a stream ("a:b"); neither is taken by the relative route.
    if (i < path.size() && path[i] == L':') return false;
    std::wstring_view part(path.data() + start, i - start);
    // An empty part covers a leading, a doubled and a trailing separator: "/a", "a//b" and "a/"
    // are all refused.
    if (part.empty() || part == L"." || part == L"..") return false;
    start = i + 1;
  }
  return true;
}

// The path of the directory open as `dir`, in its "\\?\" form.
Outcome<std::wstring> path_of_handle(HANDLE dir) {
  // Sized and then filled in the same two steps as in long_path_of: the first result counts the
  // ending NUL, the second does not. The directory may be renamed between the calls, hence the
  // check on `written`.
  DWORD size = ::GetFinalPathNameByHandleW(dir, nullptr, 0, FILE_NAME_NORMALIZED);
  if (size == 0) return Outcome<std::wstring>::failure(last_errno());
  std::wstring path(size, L'\0');
  DWORD written = ::GetFinalPathNameByHandleW(dir, path.data(), size, FILE_NAME_NORMALIZED);
  if (written == 0 || written >= size) return Outcome<std::wstring>::failure(last_errno());
  path.resize(written);
  return path;
}

// How a handle is opened.
struct OpenRequest {
  // Callers fill this struct by position, so the order of the fields matters:
  // OpenRequest{GENERIC_READ, false, true, true} is a followed, sequential read.
  ACCESS_MASK access;
  bool directory = false;   // must be a directory (listing)
  bool follow = true;       // follow a reparse point in the last component
  bool sequential = false;  // a file read from start to end
};

// Opens `path` relative to `dir` (nullptr: a whole path).
Outcome<Fd> open_handle(NativeHandle dir, PathText path, const OpenRequest& request) {
  // The Windows calls take NUL-terminated text, so a path with a NUL inside would be cut short and
  // could open a different file.
  if (std::memchr(path.c_str(), '\0', path.size()) != nullptr) return Outcome<Fd>::failure(ENOENT);
  if (path.size() == 0) return Outcome<Fd>::failure(ENOENT);
  std::wstring wide = wide_of(path.view());
  // Two routes lead from here. A plain relative path goes to NtCreateFile with `dir` as its root,
  // so the directory's own path is never looked up again; anything else goes through CreateFileW
  // as a whole path.
  if (dir != kWorkingDirectory && !is_absolute_path(path.view()) && opens_relative(wide)) {
    // NT knows "\" as its one separator. The other route leaves this to GetFullPathNameW.
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    UNICODE_STRING name;
    name.Buffer = wide.data();
    // UNICODE_STRING counts bytes in 16 bits: 40,000 characters are 80,000 bytes and do not fit.
    // The check below returns before a cut-off length is ever used.
    name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    if (wide.size() * sizeof(wchar_t) > 0xFFFF) return Outcome<Fd>::failure(ENAMETOOLONG);
    OBJECT_ATTRIBUTES attributes;
    // Without OBJ_CASE_INSENSITIVE this route could miss a name that CreateFileW finds in another
    // case.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io;
    // FILE_SYNCHRONOUS_IO_NONALERT makes the handle work with plain blocking ReadFile calls, and
    // it needs the SYNCHRONIZE right added below; CreateFileW arranges both by itself. The backup
    // intent matches FILE_FLAG_BACKUP_SEMANTICS on the other route.
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
    // Here NT itself refuses a file where a directory is asked for; the CreateFileW route has to
    // check afterwards.
    if (request.directory) options |= FILE_DIRECTORY_FILE;
    if (!request.follow) options |= FILE_OPEN_REPARSE_POINT;
    if (request.sequential) options |= FILE_SEQUENTIAL_ONLY;
    HANDLE handle = nullptr;
    // All three kinds of sharing are granted, so holding the handle does not stop other programs
    // from writing, renaming or deleting the file.
    NTSTATUS status = ::NtCreateFile(
        &handle, request.access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, options, nullptr, 0);
    // Failure is a negative status, so the test is on the sign and not on zero.
    if (status < 0) return Outcome<Fd>::failure(errno_of_status(status));
    return Fd(handle);
  }
  if (dir != kWorkingDirectory && !is_absolute_path(path.view())) {
    auto base = path_of_handle(dir);
    if (!base.ok()) return Outcome<Fd>::failure(base.error);
    wide = *base.value + L"\\" + wide;
  }
  auto full = long_path_of(wide);
  if (!full.ok()) return Outcome<Fd>::failure(full.error);
  // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW refuses to open directories.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!request.follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (request.sequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  HANDLE handle = ::CreateFileW(full.value->c_str(), request.access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Outcome<Fd>::failure(last_errno());
  // CreateFileW has no flag for "directories only", so the attributes of the open handle decide.
  // The handle is still a raw one here, and each failing exit must close it.
  if (request.directory) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
      // Read before CloseHandle, which may change the last error.
      int err = last_errno();
      ::CloseHandle(handle);
      return Outcome<Fd>::failure(err);
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::CloseHandle(handle);
      return Outcome<Fd>::failure(ENOTDIR);
    }
  }
  return Fd(handle);
}

// 100 ns intervals since 1601 as seconds and nanoseconds since 1970.
void unix_time_of(int64_t filetime, int64_t& seconds, int64_t& nanoseconds) {
  constexpr int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970, in 100 ns
  int64_t since = filetime - kEpochDifference;
  // Division rounds toward zero, so times before 1970 need the correction below. One interval
  // before 1970 gives since = -1, seconds = 0 and rest = -1, which becomes second -1 with rest
  // 9,999,999, that is 999,999,900 ns. The nanoseconds thus stay within 0 to 999,999,900.
  seconds = since / 10'000'000;
  int64_t rest = since % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  nanoseconds = rest * 100;
}

// Works on an open handle, so the type, size and times all describe the object that was opened,
// even if its name has since been given to another. `followed` must match how the handle was
// opened.
Outcome<PathStatus> status_of_handle(HANDLE handle, bool followed) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) {
    return Outcome<PathStatus>::failure(last_errno());
  }
  FILE_BASIC_INFO basic;
  bool have_basic = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
  PathStatus status;
  // Tested before the directory attribute because a junction or a directory link carries both. A
  // reparse point of any tag counts as a link here when it was not followed.
  if (!followed && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    status.type = EntryType::Symlink;
    status.mode = kModeSymlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.type = EntryType::Directory;
    status.mode = kModeDirectory;
  } else if (::GetFileType(handle) == FILE_TYPE_DISK) {
    status.type = EntryType::Regular;
    status.mode = kModeRegular;
  } else {
    status.type = EntryType::CharDevice;
  }
  // Windows hands out the size, the times and the file index as two 32-bit halves. The high half
  // is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  status.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  int64_t written = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                         info.ftLastWriteTime.dwLowDateTime);
  unix_time_of(written, status.mtime_seconds, status.mtime_nanoseconds);
  // ChangeTime also moves when just the metadata changes, as ctime does on POSIX. If the basic
  // information cannot be had, the last write time stands in for it.
  unix_time_of(have_basic ? basic.ChangeTime.QuadPart : written, status.ctime_seconds,
               status.ctime_nanoseconds);
  // The volume serial number and the file index together identify a file, in the roles of st_dev
  // and st_ino.
  status.device = info.dwVolumeSerialNumber;
  status.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return status;
}

// The reading state of a listing: a batch of FILE_ID_BOTH_DIR_INFO records and where in it the
// next one begins.
struct ListingStream {
  static constexpr size_t kBatch = 64 * 1024;
  // The records hold 64-bit fields and are read in place through a cast pointer, so the buffer
  // needs their 8-byte alignment. It is left unset on creation and is read only while `pending` is
  // true.
  alignas(8) char batch[kBatch];
  size_t next = 0;       // offset of the next record in `batch`
  bool pending = false;  // `batch` holds records from `next` on
  // Set once Windows has no more batches to give or fails; later reads then return without asking
  // again.
  bool ended = false;
};

// The calling thread's launch arguments.
struct Launch {
  // Just the pointer is kept, and the new thread is the one to read it, so the text must outlive
  // the start of the thread. A string literal does.
  const char* name;
  Priority priority;
  int inherited;  // the starting thread's priority, kept for Foreground
  void* (*entry)(void*);
  void* argument;
};

// The entry point given to _beginthreadex, which requires __stdcall. It owns `raw`: the arguments
// are copied to the stack and the heap block is freed first, so nothing is left to free while the
// entry function runs. What that function returns is dropped.
unsigned __stdcall launched(void* raw) {
  Launch launch = *static_cast<Launch*>(raw);
  delete static_cast<Launch*>(raw);
  // SetThreadDescription is there from Windows 10 1607 on; looked up, not linked.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once, by the first thread to get here; a function-local static is initialised safely
  // among threads. A null result just leaves threads unnamed.
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (describe != nullptr) describe(::GetCurrentThread(), wide_of(launch.name).c_str());
  if (launch.priority == Priority::Background) {
    enter_background();
  } else {
    ::SetThreadPriority(::GetCurrentThread(), launch.inherited);
  }
  // Set before the entry function so that its code already sees the mark. The thread's buffer is
  // released after it, on this same thread, when the entry function is done.
  t_library_thread = true;
  launch.entry(launch.argument);
  release_thread_buffer();
  return 0;
}

}  // namespace

// Marks the object empty after closing, so a second reset() does nothing. A handle closed twice
// could by then belong to another object.
void Fd::reset() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
  fd_ = kNoHandle;
}

// Asks for the rights to list the directory, read its attributes and pass through it. Without
// Links::Follow a link is opened as itself and then refused with ELOOP, much as O_NOFOLLOW refuses
// it on POSIX.
Outcome<Fd> open_directory(NativeHandle dir, PathText path, Links links) {
  OpenRequest request{FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE, true,
                      links == Links::Follow};
  auto opened = open_handle(dir, path, request);
  if (!opened.ok() || links == Links::Follow) return opened;
  // Opened as the reparse point itself: a link or a junction is not walked into.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(opened.value->get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Outcome<Fd>::failure(ELOOP);
  }
  return opened;
}

// Opens first and checks the type on the handle, so the file that was checked is the one that will
// be read. Opening a directory succeeds at first and ends as EINVAL here. ELOOP can arise only
// without Links::Follow, since a followed handle is never reported as a link.
Outcome<RegularFile> open_regular(NativeHandle dir, PathText path, Links links) {
  OpenRequest request{GENERIC_READ, false, links == Links::Follow, true};
  auto opened = open_handle(dir, path, request);
  if (!opened.ok()) return Outcome<RegularFile>::failure(opened.error);
  auto status = status_of_handle(opened.value->get(), links == Links::Follow);
  if (!status.ok()) return Outcome<RegularFile>::failure(status.error);
  if (status.value->type == EntryType::Symlink) return Outcome<RegularFile>::failure(ELOOP);
  if (status.value->type != EntryType::Regular) return Outcome<RegularFile>::failure(EINVAL);
  return RegularFile{std::move(*opened.value), status.value->size, *status.value};
}

// Checks no type, unlike open_regular, so the caller must be ready for whatever the path opens.
Outcome<Fd> open_readable(NativeHandle dir, PathText path) {
  return open_handle(dir, path, OpenRequest{GENERIC_READ, false, true, true});
}

// This is the process's own handle, not a new one, so it is not wrapped in an Fd that would close
// it.
NativeHandle standard_input() {
  return ::GetStdHandle(STD_INPUT_HANDLE);
}

Outcome<size_t> write_standard_output(const char* data, size_t size) {
  DWORD written = 0;
  // WriteFile takes a 32-bit count, so one call writes at most 1 GiB. The result may be less than
  // `size`: of 3 GiB it is at most 1 GiB, and the caller must come back for the rest.
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), data, want, &written, nullptr)) {
    return static_cast<size_t>(written);
  }
  return Outcome<size_t>::failure(last_errno());
}

// Windows raises no SIGPIPE. A write to a closed pipe simply fails, and errno_of makes that EPIPE.
void ignore_broken_pipe() {}

// Opens the link itself (follow is false) and reads its raw reparse data. The result is the print
// name, the form meant for people, with "/" as its separator.
Outcome<std::string> read_link_at(NativeHandle dir, PathText path) {
  auto opened = open_handle(dir, path, OpenRequest{FILE_READ_ATTRIBUTES, false, false});
  if (!opened.ok()) return Outcome<std::string>::failure(opened.error);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[MAXIMUM_REPARSE_DATA_BUFFER_SIZE]);
  if (!buffer) return Outcome<std::string>::failure(ENOMEM);
  DWORD got = 0;
  if (!::DeviceIoControl(opened.value->get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(),
                         MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &got, nullptr)) {
    return Outcome<std::string>::failure(last_errno());
  }
  // The layout of REPARSE_DATA_BUFFER, which only the driver kit declares.
  DWORD tag;
  std::memcpy(&tag, buffer.get(), sizeof tag);
  size_t names;  // offset of the path buffer
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    // The fixed part before the names has 8 bytes of header and 8 of offsets and lengths, making
    // 16. A symbolic link adds 4 bytes of flags, making 20.
    names = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 16;
  } else {
    return Outcome<std::string>::failure(EINVAL);
  }
  USHORT offset, length;  // of the print name, in bytes from the path buffer
  std::memcpy(&offset, buffer.get() + 12, sizeof offset);
  std::memcpy(&length, buffer.get() + 14, sizeof length);
  // The offset and length come from the file system's data, so they are held against the bytes
  // actually returned before anything is copied. The sum is done in size_t and cannot wrap.
  if (names + offset + length > got) return Outcome<std::string>::failure(EINVAL);
  // The stored length is in bytes: 10 bytes are 5 characters.
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buffer.get() + names + offset, length);
  std::string text = wtf8_of(target.data(), target.size());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Needs just the right to read attributes, so it can also report on a file whose contents the
// caller may not read. `follow` goes both to the open and to the reading of the status, which must
// agree.
Outcome<PathStatus> stat_at(NativeHandle dir, PathText path, Links links) {
  bool follow = links == Links::Follow;
  auto opened = open_handle(dir, path, OpenRequest{FILE_READ_ATTRIBUTES, false, follow});
  if (!opened.ok()) return Outcome<PathStatus>::failure(opened.error);
  return status_of_handle(opened.value->get(), follow);
}

Outcome<size_t> read_some(NativeHandle file, char* out, size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (::ReadFile(file, out, want, &got, nullptr)) return static_cast<size_t>(got);
  DWORD error = ::GetLastError();
  // Both codes mean the end of the input: the second is how a pipe reports that its writer has
  // closed. It is caught here because errno_of would turn it into EPIPE.
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return size_t{0};
  return Outcome<size_t>::failure(errno_of(error));
}

// The offset travels in the OVERLAPPED structure, split in halves: 0x100000010 gives OffsetHigh 1
// and Offset 0x10. On a synchronous handle the call still blocks and, unlike pread(), moves the
// file position, so mixing it with read_some on one handle changes where the latter reads.
Outcome<size_t> read_some_at(NativeHandle file, char* out, size_t size, uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (::ReadFile(file, out, want, &got, &at)) return static_cast<size_t>(got);
  DWORD error = ::GetLastError();
  // With an explicit offset, reading at or past the end fails with this code rather than
  // succeeding with 0 bytes.
  if (error == ERROR_HANDLE_EOF) return size_t{0};
  return Outcome<size_t>::failure(errno_of(error));
}

// Nothing to do here; a hole in a sparse file is read as zeros like any other data.
void skip_hole(NativeHandle) {}

// Lets Windows resolve links, case and short names by opening the path and asking the handle for
// its final name. The path must therefore exist.
Outcome<std::string> canonical_path(PathText path) {
  auto opened = open_handle(kWorkingDirectory, path, OpenRequest{FILE_READ_ATTRIBUTES});
  if (!opened.ok()) return Outcome<std::string>::failure(opened.error);
  auto final_path = path_of_handle(opened.value->get());
  if (!final_path.ok()) return Outcome<std::string>::failure(final_path.error);
  std::wstring& wide = *final_path.value;
  std::string text;
  if (wide.starts_with(L"\\\\?\\UNC\\")) {
    // The prefix is 8 characters long: "\\?\UNC\server\share" becomes "//server/share".
    text = "//" + wtf8_of(wide.data() + 8, wide.size() - 8);
  } else if (wide.starts_with(L"\\\\?\\")) {
    text = wtf8_of(wide.data() + 4, wide.size() - 4);
  } else {
    text = wtf8_of(wide.data(), wide.size());
  }
  // Replacing single bytes is sound in WTF-8, where each byte of a longer sequence is 0x80 or
  // above and cannot be mistaken for "\".
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup{0};
  // msvcrt splits the command line by the rules that made argv, without wildcard expansion.
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  // The wide strings belong to the C runtime, so they are copied and not freed.
  for (int i = 0; i < count; ++i) arguments.push_back(wtf8_of(wide[i], std::wcslen(wide[i])));
  return arguments;
}

Outcome<std::string> working_directory() {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return Outcome<std::string>::failure(last_errno());
  std::wstring wide(size, L'\0');
  DWORD written = ::GetCurrentDirectoryW(size, wide.data());
  if (written == 0 || written >= size) return Outcome<std::string>::failure(last_errno());
  return wtf8_of(wide.data(), written);
}

// Writes the pieces in order to a temporary file, flushes it, closes it and renames it over
// `path`. Returns nothing on success, or else the error with the step that failed, and tries to
// delete the temporary file if it had been created.
std::optional<WriteFailure> replace_file(const std::string& path,
                                         const std::vector<std::string_view>& pieces) {
  std::string temporary = replacement_name(path, static_cast<uint64_t>(::GetCurrentProcessId()));
  // Both paths are worked out before anything is created, so a bad target leaves no temporary file
  // behind.
  auto wide_temporary = long_path_of(wide_of(temporary));
  auto wide_path = long_path_of(wide_of(path));
  if (!wide_temporary.ok()) return WriteFailure{wide_temporary.error, "creating"};
  if (!wide_path.ok()) return WriteFailure{wide_path.error, "renaming"};
  // CREATE_NEW fails if the name is already taken, so an existing file is never overwritten at
  // this step. The share mode of 0 keeps others from opening the file while it is half written.
  Fd fd(::CreateFileW(wide_temporary.value->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (fd.get() == INVALID_HANDLE_VALUE) {
    // INVALID_HANDLE_VALUE is not an open handle, so `fd` gives it up instead of closing it.
    fd.release();
    return WriteFailure{last_errno(), "creating"};
  }
  auto fail = [&](int err, const char* step) {
    // The handle must be closed first: the file was opened with no sharing, and deleting it while
    // open would fail. `err` was read by the caller before either call could change the last
    // error.
    fd.reset();
    ::DeleteFileW(wide_temporary.value->c_str());
    return WriteFailure{err, step};
  };
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      DWORD written = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(piece.size(), 1u << 30));
      if (!::WriteFile(fd.get(), piece.data(), want, &written, nullptr)) {
        return fail(last_errno(), "writing");
      }
      // A write may take less than it was given, and one piece may exceed 1 GiB; the loop goes on
      // from the first byte not yet written.
      piece.remove_prefix(written);
    }
  }
  // Flushed before the rename: after a crash the name holds the old file or the whole new one.
  if (!::FlushFileBuffers(fd.get())) return fail(last_errno(), "syncing");
  // Closed before the rename, which an open handle without delete sharing would block.
  fd.reset();
  if (!::MoveFileExW(wide_temporary.value->c_str(), wide_path.value->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved before DeleteFileW can replace it.
    int err = last_errno();
    ::DeleteFileW(wide_temporary.value->c_str());
    return WriteFailure{err, "renaming"};
  }
  return std::nullopt;
}

// Windows sets no limit on handles that a process would meet before its memory.
std::optional<size_t> free_descriptors() {
  return std::nullopt;
}

DirectoryAnchor::DirectoryAnchor(const std::string&) {
  // No anchor: a path below it may hold "." or ".." components, which only a whole path
  // resolves on Windows, and every whole path is a "\\?\" path, of any length.
}

// Takes over `dir`. The reading state is on the heap because its 64 KiB batch is too large to
// carry around in the listing object.
Outcome<DirectoryListing> DirectoryListing::open(Fd dir) {
  auto* stream = new (std::nothrow) ListingStream;
  if (stream == nullptr) return Outcome<DirectoryListing>::failure(ENOMEM);
  return DirectoryListing(std::move(dir), stream);
}

void DirectoryListing::close_stream() {
  // `stream_` is untyped, so the cast back to ListingStream is needed for a correct delete.
  // Clearing it afterwards makes a second call harmless.
  delete static_cast<ListingStream*>(stream_);
  stream_ = nullptr;
}

// Turns Windows records into this layer's own record format, filling `buffer` until the next
// record does not fit or the listing ends. Returns the bytes used. `room` must hold at least one
// whole record, or the result is 0 just as at the end. The names "." and ".." are not filtered out
// here.
Outcome<size_t> DirectoryListing::read(char* buffer, size_t room) {
  auto* stream = static_cast<ListingStream*>(stream_);
  size_t used = 0;
  for (;;) {
    if (!stream->pending) {
      if (stream->ended) return used;
      if (!::GetFileInformationByHandleEx(fd_.get(), FileIdBothDirectoryInfo, stream->batch,
                                          ListingStream::kBatch)) {
        DWORD error = ::GetLastError();
        stream->ended = true;
        if (error == ERROR_NO_MORE_FILES || used > 0) return used;
        return Outcome<size_t>::failure(errno_of(error));
      }
      stream->next = 0;
      stream->pending = true;
    }
    const auto* entry =
        reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(stream->batch + stream->next);
    std::string name = wtf8_of(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    // Header, name and ending NUL, rounded up to a multiple of 8 so that the next record starts
    // aligned: 21 bytes become (21 + 7) / 8 * 8 = 24.
    auto record_length = static_cast<uint16_t>((kRecordName + name.size() + 1 + 7) / 8 * 8);
    // Returns without moving `next`, so the same entry is converted again, and not lost, on the
    // next call.
    if (room - used < record_length) return used;
    // The reparse test comes first because a link to a directory also carries the directory
    // attribute; in the other order a walk would enter it.
    EntryType type = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryType::Symlink
                     : (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryType::Directory
                                                                            : EntryType::Regular;
    char* record = buffer + used;
    // Clears the whole header, so the fields not set below read as zero rather than as leftovers
    // in the caller's buffer.
    std::memset(record, 0, kRecordName);
    std::memcpy(record + kRecordLength, &record_length, sizeof record_length);
    record[kRecordType] = static_cast<char>(type);
    std::memcpy(record + kRecordName, name.c_str(), name.size() + 1);
    used += record_length;
    // The offset counts from the current record, not from the start of the batch, and 0 marks the
    // last one. The batch is then used up, and the loop asks for another.
    if (entry->NextEntryOffset == 0) {
      stream->pending = false;
    } else {
      stream->next += entry->NextEntryOffset;
    }
  }
}

bool random_bytes(void* out, size_t size) {
  // No algorithm handle is passed, which BCryptGenRandom allows only together with
  // BCRYPT_USE_SYSTEM_PREFERRED_RNG.
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out),
                                          static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::optional<std::string> environment_variable(const char* name) {
  std::wstring wide_name = wide_of(name);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // The size counts the ending NUL, so a variable set to nothing gives 1 and comes back as an
  // empty string, while 0 means it could not be found.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // The value grew between the two calls and does not fit.
  if (written >= size) return std::nullopt;
  return wtf8_of(value.data(), written);
}

std::string home_directory() {
  // An empty value is passed over like a missing one, so an empty HOME still lets USERPROFILE
  // decide.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = environment_variable(name); value && !value->empty()) return *value;
  }
  auto drive = environment_variable("HOMEDRIVE");
  auto path = environment_variable("HOMEPATH");
  // The two halves join without a separator: "C:" and "\Users\me" give "C:\Users\me". If either is
  // missing the result is an empty string.
  if (drive && path) return *drive + *path;
  return {};
}

Pages allocate_pages(size_t size) {
  // Reserves and commits in one call. The pages arrive zeroed; on failure the result is an empty
  // Pages, which release_pages accepts.
  void* raw = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (raw == nullptr) return {};
  return {static_cast<char*>(raw), size};
}

void release_pages(Pages pages) {
  // MEM_RELEASE requires a size of 0 and the very address VirtualAlloc returned; it frees the
  // whole block, so part of one cannot be given back.
  if (pages.data != nullptr) ::VirtualFree(pages.data, 0, MEM_RELEASE);
}

bool start_thread(ThreadHandle* thread, const char* name, Priority priority, void* (*entry)(void*),
                  void* argument) {
  // The current thread's priority is read here, on the starting thread, because a new Windows
  // thread begins at normal priority and would not inherit it.
  auto* launch = new (std::nothrow)
      Launch{name, priority, ::GetThreadPriority(::GetCurrentThread()), entry, argument};
  if (launch == nullptr) return false;
  // _beginthreadex, unlike CreateThread, sets up the C runtime's state for the thread. The flag
  // makes the stack size a reservation; without it that much memory would be committed at once.
  uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(kThreadStackSize), launched,
                                      launch, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    // No thread started, so `launched` will not free the block and it is still owned here.
    delete launch;
    return false;
  }
  *thread = reinterpret_cast<HANDLE>(handle);
  return true;
}

// Waits for the thread and then closes its handle, so each started thread is to be joined exactly
// once.
void join_thread(ThreadHandle thread) {
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}

// Lowers the calling thread alone; `launched` calls it for threads started with
// Priority::Background.
void enter_background() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

size_t online_processors() {
  // Counts across all processor groups, as a single group holds at most 64. The number is taken on
  // the first call and kept.
  static const size_t count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count;
}

// `lock_` is used in place as an SRWLOCK, so it must have that type's size and start out as zero,
// the unlocked state. Such a lock is not recursive: a thread that locks it again while holding it
// deadlocks.
void SharedMutex::lock() {
  ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_));
}
void SharedMutex::unlock() {
  ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_));
}
bool SharedMutex::try_lock() {
  return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)) != 0;
}
// A shared hold cannot be upgraded: calling lock() while holding it blocks forever. Each hold must
// be released with the unlock of its own kind.
void SharedMutex::lock_shared() {
  ::AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&lock_));
}
void SharedMutex::unlock_shared() {
  ::ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(&lock_));
}
bool SharedMutex::try_lock_shared() {
  return ::TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&lock_)) != 0;
}

}  // namespace treesum
