// What the two POSIX backends (fs_linux.cc, fs_posix.cc) give the code they share
// (fs_unix.cc). Private to the platform layer.
#pragma once

namespace treesum::unix_backend {

// The open flags of a directory handle that only anchors paths resolved below it (the leading
// components of a long path, a call's working directory): O_PATH on Linux, which needs no read
// permission and reads nothing; a plain read-only open elsewhere.
extern const int kAnchorFlags;

// Names the calling thread (at most 15 bytes show).
void name_this_thread(const char* name);

}  // namespace treesum::unix_backend
