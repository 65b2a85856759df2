// osbase: the thread pool (pool.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

using testsupport::WaitFor;
using namespace osbase_test;  // NOLINT: the fixtures of these tests

namespace {

// ---- Thread pool -------------------------------------------------------------------------------

// Tasks that each wait until all of them have started: they can finish only when the pool runs
// every one of them at once. Static, so that tasks left over by a failure never outlive it.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;   // guarded by mu
  int met = 0;       // guarded by mu: tasks that saw everyone start
  int finished = 0;  // guarded by mu
  int expected = 0;  // guarded by mu
};
Rendezvous rendezvous;

int MeetTheOthers(void* arg) {
  auto* r = static_cast<Rendezvous*>(arg);
  std::unique_lock<std::mutex> lock(r->mu);
  ++r->started;
  r->cv.notify_all();
  if (r->cv.wait_for(lock, std::chrono::seconds(60), [r] { return r->started >= r->expected; })) {
    ++r->met;
  }
  ++r->finished;
  r->cv.notify_all();
  return 0;
}

TEST(Pool, GrowsSoThatTasksWaitingForEachOtherAllRun) {
  constexpr int kTasks = 200;
  Rendezvous& r = rendezvous;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.started = r.met = r.finished = 0;  // a repeated run starts afresh
    r.expected = kTasks;
  }
  for (int i = 0; i < kTasks; ++i) ASSERT_GE(pool_thread(MeetTheOthers, &r), 0) << "task " << i;
  std::unique_lock<std::mutex> lock(r.mu);
  EXPECT_TRUE(r.cv.wait_for(lock, std::chrono::seconds(90), [&] { return r.finished == kTasks; }));
  EXPECT_EQ(r.met, kTasks);
}

struct Probe {
  std::atomic<int> runs{0};
  std::atomic<bool> off_caller{true};
  std::thread::id caller;
};

int CountRun(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  if (std::this_thread::get_id() == p->caller) p->off_caller = false;
  ++p->runs;
  return 0;
}

TEST(Pool, RunsEachTaskOnceOnAPoolThreadAndReusesThreads) {
  static Probe probe;
  probe.caller = std::this_thread::get_id();
  probe.runs = 0;  // a repeated run starts afresh
  constexpr int kTasks = 100;
  // One after the other: after the first, an idle thread is there to take each next task.
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_GE(pool_thread(CountRun, &probe), 0);
    ASSERT_TRUE(WaitFor([&] { return probe.runs.load() == i + 1; }, kLongMs)) << "task " << i;
  }
  EXPECT_TRUE(probe.off_caller);
  EXPECT_LT(pool_thread(nullptr, &probe), 0);
}

// Counts the pool threads that have ended: each task leaves a thread-local mark on its thread,
// and a thread's marks are destroyed when it exits.
std::atomic<int> g_threads_ended{0};
struct EndMark {
  bool set = false;
  ~EndMark() {
    if (set) g_threads_ended.fetch_add(1);
  }
};
thread_local EndMark t_end_mark;

int MarkAndMeet(void* arg) {
  t_end_mark.set = true;
  return MeetTheOthers(arg);
}

constexpr const char* kIdleChildEnv = "OSBASE_TEST_IDLE_CHILD";
constexpr const char* kIdleLimitEnv = "OSBASE_POOL_IDLE_MS";
constexpr int kIdleTasks = 12;
constexpr int kKeptIdle = 4;  // what the pool keeps of its idle threads, whatever the limit

TEST(Pool, IdleThreadsBeyondTheKeptOnesEndAfterTheConfiguredLimit) {
  // The pool reads its idle limit once, when it is made: in a process of its own.
  EXPECT_EQ(testsupport::RunSelf("PoolChildProcess.IdleThreadsEnd", kIdleChildEnv, "1"), 0);
}

TEST(PoolChildProcess, IdleThreadsEnd) {
  if (std::getenv(kIdleChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  // Far below the default, so threads that end within the wait below were ended by this setting.
  const testsupport::ScopedEnv limit(kIdleLimitEnv, "100");
  Rendezvous& r = rendezvous;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.started = r.met = r.finished = 0;
    r.expected = kIdleTasks;
  }
  for (int i = 0; i < kIdleTasks; ++i) ASSERT_GE(pool_thread(MarkAndMeet, &r), 0);
  {
    std::unique_lock<std::mutex> lock(r.mu);
    ASSERT_TRUE(
        r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.finished == kIdleTasks; }));
  }
  // All twelve met, so twelve threads ran them; all but the kept ones end, and those stay.
  EXPECT_TRUE(WaitFor([] { return g_threads_ended.load() >= kIdleTasks - kKeptIdle; }, 5000))
      << g_threads_ended.load() << " threads ended";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(g_threads_ended.load(), kIdleTasks - kKeptIdle);
}

// A burst of short tasks, queued far faster than they run: each task holds its thread for a
// moment, so the queue is long while the burst lasts. Counts the threads that ran them.
constexpr const char* kBurstChildEnv = "OSBASE_TEST_BURST_CHILD";
constexpr int kBurstTasks = 3000;
// Far more than a few workers need, far fewer than a thread for each task that found none idle.
constexpr int kBurstThreadBound = 64;
std::atomic<int> g_burst_done{0};
std::atomic<int> g_burst_threads{0};
thread_local bool t_counted = false;

int ShortTask(void*) {
  if (!t_counted) {
    t_counted = true;
    g_burst_threads.fetch_add(1);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  g_burst_done.fetch_add(1);
  return 0;
}

TEST(Pool, ABurstOfShortTasksIsTakenByAFewThreadsAndBlockingTasksStillGetTheirs) {
  // A pool of its own, so that threads other tests left idle do not take the burst.
  EXPECT_EQ(testsupport::RunSelf("PoolChildProcess.BurstThenBlocking", kBurstChildEnv, "1"), 0);
}

TEST(PoolChildProcess, BurstThenBlocking) {
  if (std::getenv(kBurstChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  int refused = 0;
  for (int i = 0; i < kBurstTasks; ++i) refused += pool_thread(ShortTask, nullptr) < 0;
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(WaitFor([refused] { return g_burst_done.load() == kBurstTasks - refused; }, 60000))
      << g_burst_done.load() << " of " << kBurstTasks << " short tasks ran";
  std::printf("%d short tasks ran on %d threads\n", kBurstTasks, g_burst_threads.load());
  EXPECT_LE(g_burst_threads.load(), kBurstThreadBound);

  // The pool that settled on a few threads still grows for tasks that block until all of them
  // run, however many more threads that takes.
  constexpr int kBlocking = 150;
  Rendezvous& r = rendezvous;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.started = r.met = r.finished = 0;
    r.expected = kBlocking;
  }
  for (int i = 0; i < kBlocking; ++i) ASSERT_GE(pool_thread(MeetTheOthers, &r), 0) << "task " << i;
  std::unique_lock<std::mutex> lock(r.mu);
  EXPECT_TRUE(
      r.cv.wait_for(lock, std::chrono::seconds(90), [&] { return r.finished == kBlocking; }));
  EXPECT_EQ(r.met, kBlocking);
}

}  // namespace
