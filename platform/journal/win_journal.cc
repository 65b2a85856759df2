// Windows thread ids and local time for journal.
#include <windows.h>

#include <ctime>

#include "journal_os.h"

namespace journal {

uint64_t ThreadId() {
  return ::GetCurrentThreadId();
}

bool LocalTime(std::time_t t, std::tm* out) {
  return ::localtime_s(out, &t) == 0;
}

}  // namespace journal
