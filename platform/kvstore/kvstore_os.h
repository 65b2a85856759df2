// The file calls that kvstore needs from the OS: posix_files.cc and win_files.cc implement them.
#pragma once

#include <cstdint>
#include <string>

namespace kvstore {

// What tells one version of a file from another without reading it.
struct FileStamp {
  enum class Kind { kMissing, kRegular, kOther } kind = Kind::kMissing;
  int64_t mtime = 0;  // in the OS's finest unit
  int64_t ctime = 0;  // change time where the OS has one (it moves on every write), else 0
  uint64_t size = 0;
  uint64_t id = 0;  // the file's identity where the OS gives it cheaply (a rename changes it)

  bool operator==(const FileStamp& o) const {
    return kind == o.kind && mtime == o.mtime && ctime == o.ctime && size == o.size && id == o.id;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

FileStamp StatFile(const std::string& path);

// Writes data to a new temporary file beside path, flushes it to the disk and renames it over
// path, so that a crash leaves either the old or the new content. The temporary file never
// survives a failure. False when any step fails.
bool ReplaceAtomically(const std::string& path, const std::string& data);

// Creates the directory and its missing parents. True when it exists afterwards.
bool MakeDirs(const std::string& dir);

// The directory part of path ("." for a bare file name), without a trailing separator.
std::string DirName(const std::string& path);

// The per-user configuration file, or "" when the environment names no place for it.
std::string DefaultConfigPath();

}  // namespace kvstore
