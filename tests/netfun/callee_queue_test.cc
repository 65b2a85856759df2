// The callee queue on its own, with real pool threads: calls are served first in first out, a
// call the pool refuses a task for leaves the queue and nothing else does, and the wait for the
// tasks ends only once every task has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "netfun/callee_queue.h"
#include "netfun/net_fun.h"

namespace {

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
  for (;;) {
    // Taken and noted under `mu`, so the order noted is the order the queue gave.
    CNetFun* rec = b->queue.Next();
    if (rec == nullptr) return 0;
    b->served.push_back(rec);
    lk.unlock();
    b->queue.Done();
    lk.lock();
  }
}

TEST(CalleeQueue, RefusedCallLeavesTheQueueAndTheRestAreServedInOrder) {
  // The refused call is the last one, or another call comes after it.
  const bool pushed_after[] = {false, true};
  static Bench benches[2];
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(pushed_after[c] ? "a call pushed after the refused one" : "refused call last");
    Bench& b = benches[c];
    {
      // Afresh when the test is repeated in one process.
      std::lock_guard<std::mutex> lk(b.mu);
      b.open = false;
      b.started = 0;
      b.served.clear();
    }
    CNetFun first, second, refused, last;
    // Every task is held before it takes a call, so the calls wait in the queue and each push
    // beyond the tasks not yet serving asks the pool for one more.
    ASSERT_EQ(b.queue.Push(&first, ServeAll, &b), 0);
    ASSERT_EQ(b.queue.Push(&second, ServeAll, &b), 0);
    // A null task is one the pool refuses: that call goes back to its caller, those ahead stay.
    EXPECT_LT(b.queue.Push(&refused, nullptr, &b), 0);
    std::vector<CNetFun*> expected{&first, &second};
    if (pushed_after[c]) {
      // The queue ends with the second call again, so a call pushed now comes after it.
      ASSERT_EQ(b.queue.Push(&last, ServeAll, &b), 0);
      expected.push_back(&last);
    }
    {
      std::unique_lock<std::mutex> lk(b.mu);
      const int tasks = static_cast<int>(expected.size());
      EXPECT_TRUE(
          b.changed.wait_for(lk, std::chrono::seconds(30), [&] { return b.started == tasks; }));
      b.open = true;
      b.changed.notify_all();
    }
    b.queue.AwaitTasks(0);
    // Every task has ended: what they served is complete and theirs no longer, without `mu`.
    EXPECT_EQ(b.served, expected);
  }
}

}  // namespace
