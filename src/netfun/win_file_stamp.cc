// File stamps on Windows: the attributes the directory entry holds, without opening the file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "netfun/file_stamp.h"

namespace rpcwire {

bool StampFile(const char* path, FileStamp* out) {
  // The ANSI form, as the engine opens the file by the same name with fopen.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path, GetFileExInfoStandard, &data) == 0) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  *out = FileStamp{};
  out->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // In 100 ns units, which is all the comparison needs.
  out->mtime_ns =
      static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime);
  return true;
}

}  // namespace rpcwire
