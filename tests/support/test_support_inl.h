// Template definitions of test_support.h.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    // The last check runs after the deadline, so a condition that came true during the final sleep
    // still counts.
    if (NowMs() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
