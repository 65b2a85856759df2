// The process-wide thread pool behind pool_thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "osbase.h"

namespace osbase {
namespace {

// Tasks may wait for one another, so the pool grows instead of queueing behind busy threads;
// the bound only stops a runaway caller from exhausting the process.
constexpr int kMaxThreads = 512;
// Idle threads kept for the next burst; those beyond end after kIdleLimit without work.
constexpr int kKeepIdle = 4;
constexpr std::chrono::seconds kIdleLimit{10};

struct Task {
  osbase_task_fn fn;
  void* arg;
};

// Shared by the callers and every worker; all members guarded by mu.
struct Pool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<Task> queue;
  int threads = 0;  // workers alive
  int idle = 0;     // workers waiting for work
};

// Never destroyed: a static destructor would have to wait for tasks that may never end. The
// static pointer keeps it reachable, so leak checkers do not count it.
Pool* ThePool() {
  static Pool* pool = new Pool;
  return pool;
}

void Worker(Pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    while (p->queue.empty()) {
      ++p->idle;
      const bool woken = p->work.wait_for(lock, kIdleLimit, [p] { return !p->queue.empty(); });
      --p->idle;
      if (!woken && p->idle >= kKeepIdle) {
        --p->threads;
        return;
      }
    }
    const Task task = p->queue.front();
    p->queue.pop_front();
    lock.unlock();
    task.fn(task.arg);
    lock.lock();
  }
}

}  // namespace
}  // namespace osbase

extern "C" OSBASE_API int pool_thread(osbase_task_fn task, void* arg) {
  if (task == nullptr) return ERR_FAILED;
  osbase::Pool* p = osbase::ThePool();
  std::lock_guard<std::mutex> lock(p->mu);
  try {
    // Each queued task is matched by an idle worker that will take it or by a new worker; tasks
    // already queued have claimed idle workers of their own.
    const bool idle_free = static_cast<size_t>(p->idle) > p->queue.size();
    if (!idle_free && p->threads >= osbase::kMaxThreads) return ERR_FAILED;
    p->queue.push_back(osbase::Task{task, arg});
    if (idle_free) {
      p->work.notify_one();
      return 0;
    }
    try {
      std::thread(osbase::Worker, p).detach();
    } catch (...) {  // std::system_error, or bad_alloc for the thread's own state
      p->queue.pop_back();
      return ERR_FAILED;
    }
    ++p->threads;
    return 0;
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
}
