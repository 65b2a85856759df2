// The process-wide thread pool behind pool_thread.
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
constexpr int kKeepIdle = 4;
constexpr std::chrono::milliseconds kIdleLimit{10000};
constexpr long kMaxIdleLimitMs = 3600000;
constexpr const char* kIdleLimitVariable = "OSBASE_POOL_IDLE_MS";
// A worker that has just finished a task first watches the queue for a moment before it sleeps:
// under a steady stream of calls the next task comes within a round trip, and a worker that is
// still awake takes it without a wake-up in the kernel on either side. One such worker at a time
// at most, so an idle pool costs no processor and a busy one at most one; and only where the
// process has processors to spare (SpinningPays).
constexpr int kMaxSpinners = 1;
constexpr std::chrono::microseconds kSpinLimit{100};

struct Task {
  osbase_task_fn fn;
  void* arg;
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
  Task pop_front() {
    Task t = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return t;
  }
  void pop_back() { --count_; }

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

// Shared by the callers and every worker; all members guarded by mu, but idle_limit, which is
// fixed at construction.
struct Pool {
  const std::chrono::milliseconds idle_limit = IdleLimitFromEnvironment();
  std::mutex mu;
  std::condition_variable work;
  TaskRing queue;
  int threads = 0;   // workers alive
  int idle = 0;      // workers waiting for work, spinning ones included
  int spinning = 0;  // workers watching the queue awake; a task queued for one needs no wake-up
  // queue.size(), for the spinning worker to watch without the lock; written under mu.
  std::atomic<size_t> queued{0};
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
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + kSpinLimit;
  do {
    for (int i = 0; i < 64; ++i) {
      if (p->queued.load(std::memory_order_relaxed) != 0) return true;
      CpuRelax();
    }
  } while (Clock::now() < until);
  return false;
}

void Worker(Pool* p) {
  std::unique_lock<std::mutex> lock(p->mu);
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
  {
    std::lock_guard<std::mutex> lock(p->mu);
    try {
      // Each queued task is matched by an idle worker that will take it or by a new worker;
      // tasks already queued have claimed idle workers of their own.
      const bool idle_free = static_cast<size_t>(p->idle) > p->queue.size();
      if (!idle_free && p->threads >= osbase::kMaxThreads) return ERR_FAILED;
      p->queue.push_back(osbase::Task{task, arg});
      p->queued.store(p->queue.size(), std::memory_order_relaxed);
      if (!idle_free) {
        try {
          std::thread(osbase::Worker, p).detach();
        } catch (...) {  // std::system_error, or bad_alloc for the thread's own state
          p->queue.pop_back();
          p->queued.store(p->queue.size(), std::memory_order_relaxed);
          return ERR_FAILED;
        }
        ++p->threads;
        return 0;
      }
      // A spinning worker takes this task by itself, unless the queue now holds more tasks than
      // there are spinning workers to take them.
      if (p->queue.size() <= static_cast<size_t>(p->spinning)) return 0;
    } catch (const std::bad_alloc&) {
      return ERR_FAILED;
    }
  }
  // Outside the lock, so that the woken worker does not run straight into the mutex we still
  // hold. The idle worker counted above is inside its wait, and the pool is never destroyed.
  p->work.notify_one();
  return 0;
}
