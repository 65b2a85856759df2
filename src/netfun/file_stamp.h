// What tells that a file is still the one read before: its identity and its times, taken without
// opening it.
#pragma once

#include <cstdint>

namespace rpcwire {

// Equal stamps of one path mean the file was neither rewritten, replaced nor changed in its mode
// or owner in between (as far as the file system's times can tell). On POSIX: size, the times of
// the last change of content (mtime) and of the inode (ctime: a chmod or chown moves it), inode
// and device. On Windows: size and the last-write time; the other fields stay 0.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;

  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && inode == o.inode &&
           device == o.device;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The stamp of the file at `path` (symbolic links followed). False when it cannot be had (no such
// file, no access). Any thread; blocks only as long as the file system takes to answer.
bool StampFile(const char* path, FileStamp* out);

}  // namespace rpcwire
