// osbase: threads and sleeping (posix_thread.cc / win_thread.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

using testsupport::NowMs;
using testsupport::WaitFor;
using namespace osbase_test;  // NOLINT: the fixtures of these tests

namespace {

// ---- Threads -----------------------------------------------------------------------------------

struct Gate {
  // The event the thread waits on. The gate only borrows the handle; each test that starts a
  // thread closes it through its own Handle.
  int64_t go = OSBASE_NO_HANDLE;
  std::atomic<bool> done{false};
  // A default id belongs to no thread, so any other value means that the thread function has
  // started.
  std::atomic<std::thread::id> ran_on{};
};

int WaitAtGate(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  // Stored before the wait, so a test can see that the thread is running while it is still held at
  // the gate.
  gate->ran_on = std::this_thread::get_id();
  sys_WaitForSingleObject(gate->go, -1);
  gate->done = true;  // last touch of the gate: the test may end once it sees this
  return 0;
}

TEST(Thread, WaitReturnsWhenTheThreadEnds) {
  Gate gate;
  Handle go(sys_CreateEvent(1, 0, nullptr));
  // Must be set before the thread is created, because the thread reads it without any further
  // synchronisation.
  gate.go = go.h;
  Handle thread(sys_CreateThread(WaitAtGate, &gate, 0));
  ASSERT_NE(thread.h, OSBASE_NO_HANDLE);
  // The gate is still shut, so the thread cannot have ended and the wait on its handle has to run
  // out.
  EXPECT_EQ(sys_WaitForSingleObject(thread.h, 100), OSBASE_WAIT_TIMEOUT);
  EXPECT_FALSE(gate.done);
  ASSERT_EQ(sys_SetEvent(go.h), 0);
  EXPECT_EQ(sys_WaitForSingleObject(thread.h, -1), 0);
  EXPECT_TRUE(gate.done);
  EXPECT_NE(gate.ran_on.load(), std::this_thread::get_id());
  EXPECT_EQ(sys_WaitForSingleObject(thread.h, 0), 0) << "an ended thread stays ended";
}

TEST(Thread, ClosingTheHandleOfARunningThreadLetsItRunOn) {
  Gate gate;
  Handle go(sys_CreateEvent(1, 0, nullptr));
  gate.go = go.h;
  const int64_t thread = sys_CreateThread(WaitAtGate, &gate, 0);
  ASSERT_NE(thread, OSBASE_NO_HANDLE);
  // Makes sure the thread is already running when its handle is closed.
  ASSERT_TRUE(WaitFor([&] { return gate.ran_on.load() != std::thread::id(); }, kLongMs));
  sys_CloseHandle(thread);
  EXPECT_EQ(sys_WaitForSingleObject(thread, 0), ERR_INVALID_HANDLE);
  EXPECT_FALSE(gate.done);
  ASSERT_EQ(sys_SetEvent(go.h), 0);
  // The closed handle can no longer be waited on, so done is the only sign that the thread got
  // past the gate.
  EXPECT_TRUE(WaitFor([&] { return gate.done.load(); }, kLongMs));
}

TEST(Thread, CreateRejectsBadArguments) {
  Gate gate;
  EXPECT_EQ(sys_CreateThread(nullptr, &gate, 0), OSBASE_NO_HANDLE);
  // The same call with 0 as its last argument succeeds in the tests above, so here it is the 1
  // that is refused.
  EXPECT_EQ(sys_CreateThread(WaitAtGate, &gate, 1), OSBASE_NO_HANDLE);
}

TEST(Thread, SleepLastsAtLeastTheTimeAsked) {
  for (int ms : {1, 30, 120}) {
    const int64_t start = NowMs();
    sys_Sleep(ms);
    const int64_t took = NowMs() - start;
    EXPECT_GE(took, ms);
    // The upper bound is loose because a busy machine may wake the sleeper late.
    EXPECT_LT(took, ms + kLongMs);
  }
}

}  // namespace
