// CalleeQueue, a channel's incoming calls waiting for a pool task, and the count of the tasks that
// serve them.
#pragma once

#include <condition_variable>

#include "netfun/locks.h"
#include "netfun/net_fun.h"
#include "netfun/thread_annotations.h"

namespace rpcwire {

// Calls are served first in first out by pool tasks that each take the next waiting call before
// they return to the pool. The loop thread queues (Push); the tasks take (Next) and say when they
// are between two calls again (Done); the channel's destruction waits for the tasks to end
// (AwaitTasks). The queue's own mutex guards all of it, and the records' `serve_next` links while
// they are queued; it is taken alone, never with another lock held under it.
class CalleeQueue {
 public:
  CalleeQueue() = default;
  CalleeQueue(const CalleeQueue&) = delete;
  CalleeQueue& operator=(const CalleeQueue&) = delete;

  // Queues a call record (taken, its parameters loaded) for a task. A new task, `task(arg)`, is
  // asked of the pool only when the tasks between two calls are fewer than the calls waiting: a
  // call never waits behind a callback that blocks, and a stream of calls does not wake a pool
  // thread per call. Returns 0, or pool_thread's error when a task was needed and the pool
  // refused it: the record then leaves the queue again and is the caller's.
  int Push(CNetFun* rec, int (*task)(void*), void* arg) EXCLUDES(mu_);
  // For a task: the next waiting call, or null when none waits. With null the task is counted
  // out, and once the count is down its channel may be freed: the task must not touch the
  // channel again.
  CNetFun* Next() EXCLUDES(mu_);
  // For a task that has served the call Next gave it: it is between two calls again.
  void Done() EXCLUDES(mu_);
  // Blocks until at most `own` tasks are left (those on the calling thread's own stack, which
  // cannot end first). For the channel's destruction, once no new call can be queued.
  void AwaitTasks(int own) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable tasks_done_;  // tasks_ went down
  int tasks_ GUARDED_BY(mu_) = 0;       // tasks queued or running
  // Calls waiting for a task, linked by the records' serve_next.
  CNetFun* head_ GUARDED_BY(mu_) = nullptr;
  CNetFun* tail_ GUARDED_BY(mu_) = nullptr;
  int queued_ GUARDED_BY(mu_) = 0;
  // Tasks between two calls (or not yet started): they will take a call without blocking.
  int free_runners_ GUARDED_BY(mu_) = 0;
};

}  // namespace rpcwire
