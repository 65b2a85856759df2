// The queue of a channel's incoming calls and the pool tasks that serve them.
#include "netfun/callee_queue.h"

#include <algorithm>

#include "osbase.h"

namespace rpcwire {

int CalleeQueue::StartTask(int (*task)(void*), void* arg, int64_t now) {
  const int r = pool_thread(task, arg);
  if (r < 0) return r;
  ++tasks_;
  ++starting_;
  started_at_ = now;
  return 0;
}

int64_t CalleeQueue::CheckAtLocked() const {
  if (queued_ <= starting_) return 0;
  // Never 0 itself: 0 says that nothing is due.
  return std::max<int64_t>(std::max(head_->queued_at, started_at_) + kRunnerWaitUs, 1);
}

int CalleeQueue::Push(CNetFun* rec, int (*task)(void*), void* arg, int64_t now, int64_t* check_at) {
  MutexLock guard(mu_);
  rec->serve_next = nullptr;
  rec->queued_at = now;
  if (tail_ != nullptr) {
    tail_->serve_next = rec;
  } else {
    head_ = rec;
  }
  tail_ = rec;
  ++queued_;
  *check_at = 0;
  if (tasks_ > 0) {
    *check_at = CheckAtLocked();
    return 0;
  }
  const int r = StartTask(task, arg, now);
  if (r == 0) return 0;
  // With no task the queue was empty (no call waits without one), and nothing took the call
  // yet: it leaves the queue again.
  head_ = tail_ = nullptr;
  queued_ = 0;
  return r;
}

CNetFun* CalleeQueue::Check(int64_t now, int (*task)(void*), void* arg, int64_t* check_at) {
  MutexLock guard(mu_);
  *check_at = CheckAtLocked();
  if (*check_at == 0 || now < *check_at) return nullptr;
  if (StartTask(task, arg, now) == 0) {
    *check_at = CheckAtLocked();
    return nullptr;
  }
  // No thread to be had: the oldest call, which has waited longest, is answered rather than left
  // waiting for a callback that may never end. A task is at work still (it holds the queue), so
  // the others wait for it, and are looked at again one span later.
  CNetFun* rec = head_;
  head_ = rec->serve_next;
  if (head_ == nullptr) tail_ = nullptr;
  rec->serve_next = nullptr;
  --queued_;
  started_at_ = now;
  *check_at = CheckAtLocked();
  return rec;
}

CNetFun* CalleeQueue::Next(bool served) {
  MutexLock guard(mu_);
  if (!served) --starting_;
  CNetFun* rec = head_;
  if (rec == nullptr) {
    --tasks_;
    tasks_done_.notify_all();
    return nullptr;
  }
  head_ = rec->serve_next;
  if (head_ == nullptr) tail_ = nullptr;
  --queued_;
  return rec;
}

CNetFun* CalleeQueue::TryNext(bool* looked_at) {
  MutexLock guard(mu_);
  CNetFun* rec = head_;
  if (rec == nullptr) return nullptr;
  // Whenever calls wait beyond the tasks about to start, the pushing thread has a Check due: Push
  // and Check both say so then, and nothing else makes them wait so.
  *looked_at = queued_ > starting_;
  head_ = rec->serve_next;
  if (head_ == nullptr) tail_ = nullptr;
  --queued_;
  return rec;
}

void CalleeQueue::AwaitTasks(int own) {
  MutexLock guard(mu_);
  while (tasks_ > own) guard.Wait(tasks_done_);
}

}  // namespace rpcwire
