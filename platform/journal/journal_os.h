// What journal needs from the OS, one implementation per OS (posix_journal.cc, win_journal.cc).
#pragma once

#include <cstdint>
#include <ctime>

namespace journal {

// The OS's id of the calling thread, the number a debugger or `top -H` shows for it.
uint64_t ThreadId();

// Local calendar time of t, thread-safe. False when the OS cannot convert it.
bool LocalTime(std::time_t t, std::tm* out);

}  // namespace journal
