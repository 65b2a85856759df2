// File stamps on POSIX: one stat.
#include <sys/stat.h>

#include "netfun/file_stamp.h"

namespace rpcwire {

// Symbolic links are followed, so the stamp describes the target; a failed lookup returns false
// before any field of the output is written.
bool StampFile(const char* path, FileStamp* out) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  out->size = static_cast<uint64_t>(st.st_size);
  // Seconds widen to 64 bits before scaling, so 2 s and 5 ns give 2000000005.
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->device = static_cast<uint64_t>(st.st_dev);
  return true;
}

}  // namespace rpcwire
