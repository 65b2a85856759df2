// osbase: critical sections and events (posix_sync.cc / win_sync.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

using testsupport::NowMs;
using testsupport::WaitFor;
using namespace osbase_test;  // NOLINT: the fixtures of these tests

namespace {

// ---- Critical sections -------------------------------------------------------------------------

TEST(CriticalSection, HolderEntersAgainAndOthersWaitUntilEveryEnterIsLeft) {
  const int64_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, OSBASE_NO_HANDLE);
  sys_EnterCriticalSection(lock);
  sys_EnterCriticalSection(lock);  // a lock that is not re-entrant hangs here

  std::atomic<bool> entered{false};
  // The thread starts only after both enters, so its own enter has to block until the second leave
  // below.
  std::thread other([&] {
    sys_EnterCriticalSection(lock);
    entered = true;
    sys_LeaveCriticalSection(lock);
  });
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(entered);
  // One of the two enters is still open after this leave, so the other thread must stay out.
  sys_LeaveCriticalSection(lock);
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(entered) << "the lock opened while its holder was still inside once";
  sys_LeaveCriticalSection(lock);
  EXPECT_TRUE(WaitFor([&] { return entered.load(); }, kLongMs));
  // The other thread sets entered before it leaves the lock, so it has to be joined before the
  // lock is deleted.
  other.join();
  sys_DeleteCriticalSection(lock);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  const int64_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, OSBASE_NO_HANDLE);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // plain on purpose: only the lock guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sys_EnterCriticalSection(lock);
        ++counter;
        sys_LeaveCriticalSection(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 20000 rounds must give exactly 80000; two increments that overlapped could
  // lose one and leave the total short.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  sys_DeleteCriticalSection(lock);
}

// ---- Events ------------------------------------------------------------------------------------

TEST(Event, ManualStaysSignalledAutoLetsOneWaitThrough) {
  struct Case {
    int manual;
    int initial;
  };
  const Case cases[] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    Handle e(sys_CreateEvent(c.manual, c.initial, nullptr));
    ASSERT_NE(e.h, OSBASE_NO_HANDLE);
    // This wait uses up the initial signal of an auto event, so it must come before the check that
    // tells the two kinds apart.
    if (c.initial) {
      EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), 0);
    }
    // An auto event gave its initial signal to the wait above; a manual one still holds it.
    const int after_first = c.manual && c.initial ? 0 : OSBASE_WAIT_TIMEOUT;
    // Only {1, 1} is still signalled here. {0, 1} spent its signal on the wait above, and the
    // other two were never set.
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), after_first);

    ASSERT_EQ(sys_SetEvent(e.h), 0);
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), 0);
    // The wait before this one took the signal of an auto event, so only a manual event lets a
    // second wait through.
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), c.manual ? 0 : OSBASE_WAIT_TIMEOUT);
    // Set and reset follow each other with no wait between them, so the timeout below can only
    // come from the reset, for both kinds.
    ASSERT_EQ(sys_SetEvent(e.h), 0);
    ASSERT_EQ(sys_ResetEvent(e.h), 0);
    EXPECT_EQ(sys_WaitForSingleObject(e.h, 0), OSBASE_WAIT_TIMEOUT);
  }
}

TEST(Event, CreateRefusesNamedEvents) {
  EXPECT_EQ(sys_CreateEvent(1, 0, "shared"), OSBASE_NO_HANDLE);
}

TEST(Event, WaitReturnsTimeoutAfterTheLimit) {
  Handle e(sys_CreateEvent(0, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  const int64_t start = NowMs();
  EXPECT_EQ(sys_WaitForSingleObject(e.h, 150), OSBASE_WAIT_TIMEOUT);
  const int64_t took = NowMs() - start;
  // The lower bound is 100 rather than the 150 asked for, which leaves room for coarse timers but
  // still catches a wait that returns at once.
  EXPECT_GE(took, 100);
  EXPECT_LT(took, kLongMs);
}

TEST(Event, SetFromAnotherThreadWakesAWaiterWithoutLimit) {
  Handle e(sys_CreateEvent(0, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  // Starts at a non-zero value, so the 0 checked at the end must have been stored by the wait.
  std::atomic<int> result{1};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    result = sys_WaitForSingleObject(e.h, -1);
    // Set after result, so once the test sees woken the outcome of the wait is already stored.
    woken = true;
  });
  sys_Sleep(kQuietMs);
  EXPECT_FALSE(woken);
  ASSERT_EQ(sys_SetEvent(e.h), 0);
  EXPECT_TRUE(WaitFor([&] { return woken.load(); }, kLongMs));
  waiter.join();
  EXPECT_EQ(result, 0);
}

// Starts `count` threads that each wait once on `event` without limit; `woken` counts them out.
std::vector<std::thread> StartWaiters(int count, int64_t event, std::atomic<int>& woken) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // The event handle is copied because the parameter is gone once this function returns, while
    // the threads run on. The counter is captured by reference, so the caller's atomic must
    // outlive every thread.
    threads.emplace_back([event, &woken] {
      // A wait that fails is not counted, so it shows up in the callers as a count that stays too
      // low.
      if (sys_WaitForSingleObject(event, -1) == 0) ++woken;
    });
  }
  // The caller must join these threads before the vector is destroyed, since destroying a joinable
  // std::thread ends the program.
  return threads;
}

TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  Handle e(sys_CreateEvent(0, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads = StartWaiters(kWaiters, e.h, woken);
  for (int i = 1; i <= kWaiters; ++i) {
    // The next signal is sent only after the wake-up for this one has been looked for, so after
    // round i the count must be exactly i.
    ASSERT_EQ(sys_SetEvent(e.h), 0);
    EXPECT_TRUE(WaitFor([&] { return woken.load() >= i; }, kLongMs));
    // Gives a wrongly released second waiter time to count itself before the exact check.
    sys_Sleep(50);
    EXPECT_EQ(woken, i) << "one signal released more than one waiter";
  }
  for (auto& t : threads) t.join();
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  Handle e(sys_CreateEvent(1, 0, nullptr));
  ASSERT_NE(e.h, OSBASE_NO_HANDLE);
  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads = StartWaiters(kWaiters, e.h, woken);
  // Some threads may not have reached their wait yet; a manual event stays signalled, so
  // latecomers pass as well.
  ASSERT_EQ(sys_SetEvent(e.h), 0);
  EXPECT_TRUE(WaitFor([&] { return woken.load() == kWaiters; }, kLongMs));
  for (auto& t : threads) t.join();
}

TEST(Event, ClosingWhileAnotherThreadWaitsIsSafe) {
  const int64_t e = sys_CreateEvent(1, 0, nullptr);
  ASSERT_NE(e, OSBASE_NO_HANDLE);
  std::atomic<bool> waiting{false};
  std::atomic<int> result{1};
  std::thread waiter([&] {
    // Set just before the wait, so it shows only that the thread is about to wait. The short sleep
    // after it makes it likely that the wait has begun before the close.
    waiting = true;
    // Nobody sets this event, so the limit is what lets the thread end and be joined.
    result = sys_WaitForSingleObject(e, 300);
  });
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }, kLongMs));
  sys_Sleep(50);
  sys_CloseHandle(e);
  waiter.join();
  // Either the wait had begun (and ran out) or it found the handle already closed.
  EXPECT_TRUE(result == OSBASE_WAIT_TIMEOUT || result == ERR_INVALID_HANDLE) << result;
  EXPECT_EQ(sys_SetEvent(e), ERR_INVALID_HANDLE);
}

}  // namespace
