// The process-wide thread pool behind pool_thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace osbase {
namespace {

// Tasks may wait for one another, so the pool grows instead of queueing behind busy threads;
// the bound only stops a runaway caller from exhausting the process.
constexpr int kMaxThreads = 512;
// Idle threads kept for the next burst; those beyond end after the idle limit without work:
// kIdleLimit, or OSBASE_POOL_IDLE_MS from the environment (read once, when the pool is made).
// Half a second: the pool grows only for tasks that wait, so a thread that has had nothing to do
// for that long is not needed by the load at hand, and one that is needed again is started in
// tens of microseconds.
constexpr int kKeepIdle = 4;
constexpr std::chrono::milliseconds kIdleLimit{500};
constexpr long kMaxIdleLimitMs = 3600000;
constexpr const char* kIdleLimitVariable = "OSBASE_POOL_IDLE_MS";
// When the pool grows. A task that finds no idle worker waits in the queue; a burst of short
// tasks (a first call on each of thousands of channels) is taken by the workers there are, one
// after the other, and a thread for each of them would only be an idle thread a moment later.
// The pool adds a worker only when tasks wait with no worker idle and
// - it has fewer than kKeepIdle workers: at once;
// - no worker has taken a task for kGrowStalled: every worker is blocked in a callback, maybe
//   waiting for a task in the queue, so one more is needed for anything to move;
// - the oldest task has waited kGrowBehind, and the last worker was added at least that long ago:
//   the workers move, but too slowly for the queue (some of them block).
// Workers are started by the pool's own grower thread, never by the thread that queues a task:
// starting a thread takes tens of microseconds and more under load, and a loop thread queueing
// tasks for its channels would hold up all of them meanwhile.
constexpr std::chrono::milliseconds kGrowStalled{2};
constexpr std::chrono::milliseconds kGrowBehind{10};
// A worker that has just finished a task first watches the queue for a moment before it sleeps:
// under a steady stream of calls the next task comes within a round trip, and a worker that is
// still awake takes it without a wake-up in the kernel on either side. One such worker at a time
// at most, so an idle pool costs no processor and a busy one at most one; and only where the
// process has processors to spare (SpinningPays).
constexpr int kMaxSpinners = 1;
constexpr std::chrono::microseconds kSpinLimit{100};

using Clock = std::chrono::steady_clock;

struct Task {
  osbase_task_fn fn;
  void* arg;
  Clock::time_point queued_at;
};

// Tasks waiting for a worker, first in first out. A ring that only grows: once it has held as
// many tasks as the busiest moment needs, queueing a task allocates nothing (a deque allocates
// and frees a block every few dozen tasks).
class TaskRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  void push_back(Task t) {  // may throw std::bad_alloc while growing; then nothing changed
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = t;
    ++count_;
  }
  const Task& front() const { return slots_[head_]; }
  Task pop_front() {
    Task t = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return t;
  }

 private:
  void Grow() {
    std::vector<Task> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) % slots_.size()];
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<Task> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// The idle limit the environment asks for, or kIdleLimit when it asks for none or for nonsense.
std::chrono::milliseconds IdleLimitFromEnvironment() {
  const char* text = std::getenv(kIdleLimitVariable);
  if (text == nullptr || *text == '\0') return kIdleLimit;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms < 1 || ms > kMaxIdleLimitMs) return kIdleLimit;
  return std::chrono::milliseconds(ms);
}

// Shared by the callers, every worker and the grower; all members guarded by mu, but idle_limit,
// which is fixed at construction.
struct Pool {
  const std::chrono::milliseconds idle_limit = IdleLimitFromEnvironment();
  std::mutex mu;
  std::condition_variable work;
  TaskRing queue;
  int threads = 0;   // workers alive or being started
  int starting = 0;  // workers started by the grower that have not yet looked at the queue
  int idle = 0;      // workers waiting for work, spinning ones included
  int spinning = 0;  // workers watching the queue awake; a task queued for one needs no wake-up
  // queue.size(), for the spinning worker to watch without the lock; written under mu.
  std::atomic<size_t> queued{0};
  // The grower: started with the first task, it sleeps until tasks wait for a worker.
  std::condition_variable grow;
  bool grower = false;           // the grower thread runs
  bool grower_watching = false;  // the grower has seen tasks waiting and wakes by itself to look
  Clock::time_point taken_at;    // the last time a worker took a task from the queue
  Clock::time_point grown_at;    // the last time the grower added a worker
};

// Never destroyed: a static destructor would have to wait for tasks that may never end. The
// static pointer keeps it reachable, so leak checkers do not count it.
Pool* ThePool() {
  static Pool* pool = new Pool;
  return pool;
}

}  // namespace

bool SpinningPays() {
  // Read once: the processors a process may use are set when it starts.
  static const bool pays = [] {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 4;
#endif
    return std::thread::hardware_concurrency() >= 4;
  }();
  return pays;
}

namespace {

// Watches the queue for at most kSpinLimit; true when a task was seen.
bool SpinForWork(Pool* p) {
  const Clock::time_point until = Clock::now() + kSpinLimit;
  do {
    for (int i = 0; i < 64; ++i) {
      if (p->queued.load(std::memory_order_relaxed) != 0) return true;
      CpuRelax();
    }
  } while (Clock::now() < until);
  return false;
}

// True when tasks wait that no idle or starting worker will take. Under mu.
bool TasksWaitForAWorker(const Pool* p) {
  return p->queue.size() > static_cast<size_t>(p->idle + p->starting);
}

void Worker(Pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  --p->starting;
  for (;;) {
    // Only while no other worker is busy: with many calls in flight the queue rarely runs dry,
    // the tasks find sleeping workers anyway, and the processor is better left to them.
    if (p->queue.empty() && p->spinning < kMaxSpinners && p->threads - p->idle == 1 &&
        SpinningPays()) {
      ++p->idle;
      ++p->spinning;
      lock.unlock();
      SpinForWork(p);
      lock.lock();
      --p->spinning;
      --p->idle;
    }
    while (p->queue.empty()) {
      ++p->idle;
      const bool woken = p->work.wait_for(lock, p->idle_limit, [p] { return !p->queue.empty(); });
      --p->idle;
      if (!woken && p->idle >= kKeepIdle) {
        --p->threads;
        return;
      }
    }
    const Task task = p->queue.pop_front();
    p->queued.store(p->queue.size(), std::memory_order_relaxed);
    p->taken_at = Clock::now();
    lock.unlock();
    task.fn(task.arg);
    lock.lock();
  }
}

// When the grower adds a worker, given that tasks wait for one: now (Clock::time_point::min()),
// or the time at which the rules above have it add one if nothing changes before.
Clock::time_point NextGrowth(const Pool* p) {
  if (p->threads < kKeepIdle) return Clock::time_point::min();
  const Clock::time_point oldest = p->queue.front().queued_at;
  // Measured from the last sign of life: a task taken, the oldest task queued, a worker added.
  const Clock::time_point stalled = std::max({p->taken_at, oldest, p->grown_at}) + kGrowStalled;
  const Clock::time_point behind = std::max(oldest, p->grown_at) + kGrowBehind;
  return std::min(stalled, behind);
}

void Grower(Pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    if (!TasksWaitForAWorker(p) || p->threads >= kMaxThreads) {
      p->grower_watching = false;
      p->grow.wait(lock);
      continue;
    }
    p->grower_watching = true;
    const Clock::time_point due = NextGrowth(p);
    const Clock::time_point now = Clock::now();
    if (due > now) {
      p->grow.wait_until(lock, due);
      continue;
    }
    // Counted before it runs, so that the next look does not start a second one for the same
    // tasks; started outside the lock, so that queueing and taking tasks go on meanwhile.
    ++p->threads;
    ++p->starting;
    p->grown_at = now;
    lock.unlock();
    bool started = true;
    try {
      std::thread(Worker, p).detach();
    } catch (...) {  // std::system_error, or bad_alloc for the thread's own state
      started = false;
    }
    lock.lock();
    if (!started) {
      // Tried again after kGrowBehind: the system may have a thread to give by then.
      --p->threads;
      --p->starting;
      p->grown_at = Clock::now();
      p->grow.wait_until(lock, p->grown_at + kGrowBehind);
    }
  }
}

}  // namespace
}  // namespace osbase

extern "C" OSBASE_API int pool_thread(osbase_task_fn task, void* arg) {
  if (task == nullptr) return ERR_FAILED;
  osbase::Pool* p = osbase::ThePool();
  bool wake_worker = false;
  bool wake_grower = false;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    try {
      if (!p->grower) {
        // Never ends, like the pool: it holds nothing while it sleeps.
        std::thread(osbase::Grower, p).detach();
        p->grower = true;
      }
      // Each queued task is matched by an idle worker that will take it; tasks already queued
      // have claimed idle workers of their own.
      const bool idle_free = static_cast<size_t>(p->idle) > p->queue.size();
      if (!idle_free && p->threads >= osbase::kMaxThreads) return ERR_FAILED;
      p->queue.push_back(osbase::Task{task, arg, osbase::Clock::now()});
      p->queued.store(p->queue.size(), std::memory_order_relaxed);
      // The grower is told once when tasks begin to wait; while it watches it looks by itself.
      wake_grower = !idle_free && !p->grower_watching;
      if (wake_grower) p->grower_watching = true;
      // A spinning worker takes this task by itself, unless the queue now holds more tasks than
      // there are spinning workers to take them.
      wake_worker = idle_free && p->queue.size() > static_cast<size_t>(p->spinning);
    } catch (...) {  // bad_alloc growing the queue, or no thread for the grower
      return ERR_FAILED;
    }
  }
  // Outside the lock, so that the woken thread does not run straight into the mutex we still
  // hold. The idle worker counted above is inside its wait, and the pool is never destroyed.
  if (wake_worker) p->work.notify_one();
  if (wake_grower) p->grow.notify_one();
  return 0;
}
