// osbase: the handle table (handles.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

using namespace osbase_test;  // NOLINT: the fixtures of these tests

namespace {

// ---- Handles -----------------------------------------------------------------------------------

TEST(Handles, StaleBogusAndMistypedHandlesAreRejected) {
  const int64_t closed = sys_CreateEvent(1, 0, nullptr);
  ASSERT_NE(closed, OSBASE_NO_HANDLE);
  sys_CloseHandle(closed);
  // The freed slot is reused by the next object; the old handle must still not reach it.
  Handle fresh(sys_CreateEvent(1, 0, nullptr));
  ASSERT_NE(fresh.h, OSBASE_NO_HANDLE);
  EXPECT_NE(fresh.h, closed);
  const int64_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, OSBASE_NO_HANDLE);

  const int64_t bad[] = {closed, 0, 1, 12345, INT64_MAX, OSBASE_NO_HANDLE, lock};
  for (int64_t h : bad) {
    SCOPED_TRACE(h);
    EXPECT_EQ(sys_SetEvent(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(sys_ResetEvent(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(sys_WaitForSingleObject(h, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(sys_GetProcAddress(h, "chk_ipaddress"), nullptr);
  }
  EXPECT_EQ(sys_WaitForSingleObject(fresh.h, 0), OSBASE_WAIT_TIMEOUT) << "the stale handle set it";

  // Closing a lock as an event must not end it; the lock still works afterwards.
  sys_CloseHandle(lock);
  sys_EnterCriticalSection(lock);
  sys_LeaveCriticalSection(lock);
  sys_DeleteCriticalSection(lock);
  sys_EnterCriticalSection(lock);  // stale: ignored
  sys_LeaveCriticalSection(lock);
  sys_CloseHandle(OSBASE_NO_HANDLE);
  sys_DeleteCriticalSection(OSBASE_NO_HANDLE);
  sys_FreeLibrary(OSBASE_NO_HANDLE);
}

TEST(Handles, UseRacingCloseAndReuseNeverReachesTheNextObject) {
  // Each round makes an event that nobody sets, while other threads wait on it and set the
  // handles of the rounds before; then it is closed mid-use and its slot reused. A stale handle
  // that reached the reused slot would signal an event that nobody may set. The handles kept
  // open make the table grow while the lookups go on.
  constexpr int kRounds = 400;
  constexpr int kWorkers = 4;
  std::atomic<int64_t> live{sys_CreateEvent(1, 0, nullptr)};
  std::atomic<int64_t> stale{OSBASE_NO_HANDLE};
  std::atomic<bool> stop{false};
  std::atomic<int> bad_results{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (long i = 0; i < 100000000L && !stop.load(); ++i) {
        const int64_t old = stale.load();
        if (old != OSBASE_NO_HANDLE && (sys_SetEvent(old) != ERR_INVALID_HANDLE ||
                                        sys_WaitForSingleObject(old, 0) != ERR_INVALID_HANDLE)) {
          ++bad_results;
        }
        const int r = sys_WaitForSingleObject(live.load(), 0);
        if (r != OSBASE_WAIT_TIMEOUT && r != ERR_INVALID_HANDLE) ++bad_results;
      }
    });
  }
  std::vector<int64_t> kept;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t current = live.load();
    if (current == OSBASE_NO_HANDLE) {
      ADD_FAILURE() << "no event in round " << round;
      break;
    }
    sys_Sleep(0);
    EXPECT_EQ(sys_WaitForSingleObject(current, 0), OSBASE_WAIT_TIMEOUT) << "round " << round;
    sys_CloseHandle(current);
    stale = current;  // closed before anyone sees it as stale
    live = sys_CreateEvent(round % 2, 0, nullptr);
    kept.push_back(sys_CreateEvent(1, 0, nullptr));
    EXPECT_NE(kept.back(), OSBASE_NO_HANDLE);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad_results, 0);
  sys_CloseHandle(live);
  for (int64_t h : kept) {
    EXPECT_EQ(sys_ResetEvent(h), 0);
    sys_CloseHandle(h);
    EXPECT_EQ(sys_ResetEvent(h), ERR_INVALID_HANDLE);
  }
}

}  // namespace
