// POSIX thread ids and local time for journal.
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "journal_os.h"

namespace journal {

// No thread_local here: this library is unloaded while the process runs, and dynamic TLS of an
// unloaded library is left behind in every thread that touched it.
uint64_t ThreadId() {
  return static_cast<uint64_t>(::syscall(SYS_gettid));
}

bool LocalTime(std::time_t t, std::tm* out) {
  return ::localtime_r(&t, out) != nullptr;
}

}  // namespace journal
