// CalleeQueue, a channel's incoming calls waiting for a pool task, and the count of the tasks that
// serve them.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "netfun/locks.h"
#include "netfun/net_fun.h"
#include "netfun/thread_annotations.h"

namespace rpcwire {

// How long the oldest call may wait behind the channel's busy tasks before one more task is asked
// of the pool, in microseconds; at most one task is asked per such span. Calls that are all short
// are served by the few tasks already at work, each taking the next call as it finishes one, with
// no wake-up of a pool thread per call; a callback that blocks holds the calls behind it up for
// about this long, and calls that keep the tasks busy for longer get tasks beside them one span
// at a time. A millisecond is many short calls' worth, and shorter than a caller notices.
constexpr int64_t kRunnerWaitUs = 1000;

// Calls are served first in first out by pool tasks that each take the next waiting call before
// they return to the pool. The pushing thread (the channel's I/O thread) queues (Push) and looks
// again once calls have waited (Check); the tasks take (Next); the channel's destruction waits
// for the tasks to end (AwaitTasks). The queue's own mutex guards all of it, and the records'
// `serve_next` and `queued_at` while they are queued; it is taken alone, never with another lock
// held under it. While a call is queued at least one task is counted: a task ends only once the
// queue is empty.
//
// Times are microseconds of one steady clock, given by the caller (rpcwire::loop::NowUs).
class CalleeQueue {
 public:
  CalleeQueue() = default;
  CalleeQueue(const CalleeQueue&) = delete;
  CalleeQueue& operator=(const CalleeQueue&) = delete;

  // Queues a call record (taken, its parameters loaded) for a task, at `now`. A new task,
  // `task(arg)`, is asked of the pool only when the channel has none; otherwise the call waits
  // for a task that finishes its call. Returns 0, or pool_thread's error when the pool refused
  // the task: the record then leaves the queue again and is the caller's. *check_at is the time
  // at which Check should look at the waiting calls, or 0 when none waits behind busy tasks.
  int Push(CNetFun* rec, int (*task)(void*), void* arg, int64_t now, int64_t* check_at)
      EXCLUDES(mu_);
  // For the pushing thread, at `now`, once the time Push or the last Check gave has come: when
  // calls wait beyond the tasks about to start, the oldest has waited kRunnerWaitUs and no task
  // was asked for in that span, asks the pool for one more task (those at work may be blocked in
  // their callbacks). Returns null, or the oldest waiting call when the pool refused that task:
  // the record has left the queue and is the caller's to answer. *check_at is as for Push.
  CNetFun* Check(int64_t now, int (*task)(void*), void* arg, int64_t* check_at) EXCLUDES(mu_);
  // For a task: the next waiting call, or null when none waits. `served` is false for the task's
  // first call and true once it has served the call the last Next gave it. With null the task is
  // counted out, and once the count is down its channel may be freed: the task must not touch the
  // channel again.
  CNetFun* Next(bool served) EXCLUDES(mu_);
  // For a task that has served the call the last Next gave it: the next waiting call, or null
  // with the task still counted (it is to call Next before it ends). *looked_at is set when calls
  // waited beyond the tasks about to start, so that Check is due within kRunnerWaitUs at most.
  CNetFun* TryNext(bool* looked_at) EXCLUDES(mu_);
  // Blocks until at most `own` tasks are left (those on the calling thread's own stack, which
  // cannot end first). For the channel's destruction, once no new call can be queued.
  void AwaitTasks(int own) EXCLUDES(mu_);

 private:
  // Asks the pool for a task at `now`: 0, or pool_thread's error.
  int StartTask(int (*task)(void*), void* arg, int64_t now) REQUIRES(mu_);
  // When Check should look next, or 0 when every waiting call has a task about to take it.
  int64_t CheckAtLocked() const REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable tasks_done_;  // tasks_ went down
  int tasks_ GUARDED_BY(mu_) = 0;       // tasks queued or running
  // Calls waiting for a task, linked by the records' serve_next.
  CNetFun* head_ GUARDED_BY(mu_) = nullptr;
  CNetFun* tail_ GUARDED_BY(mu_) = nullptr;
  int queued_ GUARDED_BY(mu_) = 0;
  // Tasks asked of the pool that have not taken their first call yet: each will take one without
  // blocking.
  int starting_ GUARDED_BY(mu_) = 0;
  // When the last task was asked for.
  int64_t started_at_ GUARDED_BY(mu_) = 0;
};

}  // namespace rpcwire
