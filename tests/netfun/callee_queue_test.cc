// The callee queue on its own, with real pool threads and times given by the test: a call finds a
// task at once only when the channel has none; calls behind busy tasks get one more task once the
// oldest has waited the bound, at most one per bound; a call the pool refuses a task for leaves
// the queue and nothing else does; the rest are served first in first out, and the wait for the
// tasks ends only once every task has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netfun/callee_queue.h"
#include "netfun/net_fun.h"

namespace {

using rpcwire::kRunnerWaitUs;

// What the tasks share: the queue, a gate that holds every task before it takes its first call,
// and the calls in the order the queue handed them out. Static, so that a task that has just
// been told there is nothing left may still leave `mu`.
struct Bench {
  rpcwire::CalleeQueue queue;
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  std::vector<CNetFun*> served;
};

int ServeAll(void* arg) {
  Bench* b = static_cast<Bench*>(arg);
  std::unique_lock<std::mutex> lk(b->mu);
  ++b->started;
  b->changed.notify_all();
  b->changed.wait_for(lk, std::chrono::seconds(30), [b] { return b->open; });
  for (bool served = false;; served = true) {
    // Taken and noted under `mu`, so the order noted is the order the queue gave.
    CNetFun* rec = b->queue.Next(served);
    if (rec == nullptr) return 0;
    b->served.push_back(rec);
  }
}

// Opens the gate once `tasks` tasks wait at it, then waits for every task to end.
void OpenAndAwait(Bench* b, int tasks) {
  {
    std::unique_lock<std::mutex> lk(b->mu);
    EXPECT_TRUE(
        b->changed.wait_for(lk, std::chrono::seconds(30), [&] { return b->started >= tasks; }));
    b->open = true;
    b->changed.notify_all();
  }
  b->queue.AwaitTasks(0);
}

void Reset(Bench* b) {
  // Afresh when the test is repeated in one process.
  std::lock_guard<std::mutex> lk(b->mu);
  b->open = false;
  b->started = 0;
  b->served.clear();
}

// Three calls pushed at times 0, 10 and 20 while the one task they get is held before its first
// call; then the queue is looked at just before and at the bound, with a pool that refuses (a null
// task) or one that gives a task.
TEST(CalleeQueue, CallsBehindABusyTaskGetOneMoreOnlyOnceTheOldestHasWaited) {
  struct Case {
    const char* name;
    bool pool_gives;  // at the bound
    int tasks;        // asked of the pool in all
    int refused;      // index of the call answered instead, -1 for none
  };
  const Case cases[] = {
      {"the pool gives a task at the bound", true, 2, -1},
      {"the pool refuses at the bound", false, 1, 0},
  };
  static Bench benches[2];
  for (int c = 0; c < 2; ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.name);
    Bench& b = benches[c];
    Reset(&b);
    CNetFun calls[3];
    int64_t check_at = -1;
    // The first finds no task and gets one at once; none waits behind a busy task yet.
    ASSERT_EQ(b.queue.Push(&calls[0], ServeAll, &b, 0, &check_at), 0);
    EXPECT_EQ(check_at, 0);
    // The others find a task: none is asked for them (a null task would be refused), and the
    // queue is due to be looked at once the oldest has waited the bound.
    ASSERT_EQ(b.queue.Push(&calls[1], nullptr, &b, 10, &check_at), 0);
    EXPECT_EQ(check_at, kRunnerWaitUs);
    ASSERT_EQ(b.queue.Push(&calls[2], nullptr, &b, 20, &check_at), 0);
    EXPECT_EQ(check_at, kRunnerWaitUs);
    // Just before the bound nothing is asked of the pool.
    EXPECT_EQ(b.queue.Check(kRunnerWaitUs - 1, nullptr, &b, &check_at), nullptr);
    EXPECT_EQ(check_at, kRunnerWaitUs);
    CNetFun* refused =
        b.queue.Check(kRunnerWaitUs, k.pool_gives ? ServeAll : nullptr, &b, &check_at);
    EXPECT_EQ(refused, k.refused < 0 ? nullptr : &calls[k.refused]);
    // Calls still wait beyond the tasks about to start: looked at again one bound after the ask.
    EXPECT_EQ(check_at, 2 * kRunnerWaitUs);
    // Within that bound no second task is asked, however long the calls have waited.
    EXPECT_EQ(b.queue.Check(2 * kRunnerWaitUs - 1, nullptr, &b, &check_at), nullptr);
    OpenAndAwait(&b, k.tasks);
    std::vector<CNetFun*> expected;
    for (int i = 0; i < 3; ++i) {
      if (i != k.refused) expected.push_back(&calls[i]);
    }
    // Every task has ended: what they served is complete and theirs no longer, without `mu`.
    EXPECT_EQ(b.served, expected);
    EXPECT_EQ(b.started, k.tasks);
  }
}

// A call that finds no task and a pool that refuses one leaves the queue again: the queue is empty
// and the next call is served alone.
TEST(CalleeQueue, ACallThePoolRefusesLeavesTheQueue) {
  static Bench b;
  Reset(&b);
  CNetFun refused, next;
  int64_t check_at = -1;
  EXPECT_LT(b.queue.Push(&refused, nullptr, &b, 0, &check_at), 0);
  EXPECT_EQ(check_at, 0);
  int64_t unused = -1;
  EXPECT_EQ(b.queue.Check(10 * kRunnerWaitUs, nullptr, &b, &unused), nullptr);
  EXPECT_EQ(unused, 0);
  ASSERT_EQ(b.queue.Push(&next, ServeAll, &b, 1, &check_at), 0);
  OpenAndAwait(&b, 1);
  EXPECT_EQ(b.served, std::vector<CNetFun*>{&next});
  EXPECT_EQ(b.started, 1);
}

}  // namespace
