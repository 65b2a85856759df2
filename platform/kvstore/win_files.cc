// Windows files for kvstore.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "kvstore_os.h"

namespace kvstore {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool WriteAll(HANDLE file, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so a larger buffer goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    left -= written;
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

FileStamp StatFile(const std::string& path) {
  FileStamp s;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return s;
  s.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileStamp::Kind::kOther
                                                                   : FileStamp::Kind::kRegular;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // ctime and id keep their 0, so kind, write time and size tell versions apart here.
  s.mtime =
      static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime);
  s.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return s;
}

bool ReplaceAtomically(const std::string& path, const std::string& data) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one.
  const std::string tmp =
      path + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(counter++);
  // CREATE_NEW fails when the name is taken, so that file is neither overwritten nor deleted here.
  HANDLE file = ::CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, data) && ::FlushFileBuffers(file);
  // CloseHandle comes first so that it runs even after a failed write; the handle shares nothing,
  // so the move and the delete need it closed.
  ok = ::CloseHandle(file) && ok;
  // WRITE_THROUGH: the call returns only once the rename itself is on the disk.
  if (ok) {
    ok = ::MoveFileExA(tmp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) ::DeleteFileA(tmp.c_str());
  return ok;
}

bool MakeDirs(const std::string& dir) {
  // Intermediate failures ("C:", a share's root) are expected; only the end result counts.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Each separator ends a prefix, and the last round takes the whole: "C:\a\b" tries "C:",
    // "C:\a", then "C:\a\b".
    if (pos < dir.size() && !IsSeparator(dir[pos])) continue;
    ::CreateDirectoryA(dir.substr(0, pos).c_str(), nullptr);
  }
  return IsDirectory(dir);
}

std::string DirName(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) {
    // "C:file" lives in the drive's current directory.
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  }
  // Skips a run of separators: in "C:\a\\f.ini" sep is 5 and end is 3, giving "C:\a".
  size_t end = path.find_last_not_of("\\/", sep);
  // Only separators precede the name: "\f.ini" gives "\".
  if (end == std::string::npos) return path.substr(0, 1);
  // The separator stays, since a bare "C:" means the drive's current directory.
  if (end == 1 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, end + 1);
}

std::string DefaultConfigPath() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata != nullptr && appdata[0] != '\0') {
    return std::string(appdata) + "\\rpcwire\\rpcwire.ini";
  }
  return "";
}

}  // namespace kvstore
