// The queue of a channel's incoming calls and the pool tasks that serve them.
#include "netfun/callee_queue.h"

#include "osbase.h"

namespace rpcwire {

int CalleeQueue::Push(CNetFun* rec, int (*task)(void*), void* arg) {
  MutexLock guard(mu_);
  rec->serve_next = nullptr;
  if (tail_ != nullptr) {
    tail_->serve_next = rec;
  } else {
    head_ = rec;
  }
  tail_ = rec;
  ++queued_;
  if (queued_ <= free_runners_) return 0;
  const int r = pool_thread(task, arg);
  if (r >= 0) {
    ++tasks_;
    ++free_runners_;
    return 0;
  }
  // Nothing took the call yet (the mutex is held): it leaves the queue again.
  CNetFun** at = &head_;
  CNetFun* previous = nullptr;
  while (*at != rec) {
    previous = *at;
    at = &(*at)->serve_next;
  }
  *at = nullptr;
  tail_ = previous;
  --queued_;
  return r;
}

CNetFun* CalleeQueue::Next() {
  MutexLock guard(mu_);
  --free_runners_;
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

void CalleeQueue::Done() {
  MutexLock guard(mu_);
  ++free_runners_;
}

void CalleeQueue::AwaitTasks(int own) {
  MutexLock guard(mu_);
  while (tasks_ > own) guard.Wait(tasks_done_);
}

}  // namespace rpcwire
