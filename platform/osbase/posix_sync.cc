// POSIX critical sections and events.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"

namespace osbase {
namespace {

// A recursive pthread mutex; the holder may enter again. Its own lock is all the guarding needed.
class Lock : public Object {
 public:
  Lock() : Object(Kind::kLock) {}
  ~Lock() override {
    if (ok_) pthread_mutex_destroy(&mu_);
  }
  bool Init() {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    ok_ = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
          pthread_mutex_init(&mu_, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok_;
  }
  void Enter() { pthread_mutex_lock(&mu_); }
  void Leave() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
  bool ok_ = false;
};

// A waiter first watches its event for a moment before it sleeps: a reply that comes within a
// round trip then needs no wake-up in the kernel on either side. Only while it is the one thread
// of the process that waits for an event: with several callers waiting at once each reply takes
// longer to come, and a spinning caller would only take the processor from the others. And only
// where the process has processors to spare (SpinningPays).
constexpr std::chrono::microseconds kSpinLimit{100};
std::atomic<int> g_waiting{0};  // threads in Event::Wait whose event was not yet signalled

// A manual- or auto-reset event on a condition variable. signalled_ changes and waiters_ is
// read and written only under mu_; signalled_ is atomic so that a spinning waiter may watch it
// without the lock.
class Event : public Waitable {
 public:
  Event(bool manual, bool signalled)
      : Waitable(Kind::kEvent), manual_(manual), signalled_(signalled) {}

  void Set() {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Already signalled: whoever waited has been woken by that signal, or (auto reset) one
      // waiter is on its way to take it; a second signal is not counted.
      if (signalled_.load(std::memory_order_relaxed)) return;
      signalled_.store(true, std::memory_order_relaxed);
      // Most sets find nobody waiting (a caller's reply that lands before its wait begins, a
      // record released with no caller on it): no condition variable work for them.
      wake = waiters_ > 0;
    }
    // Outside the lock, so that a woken waiter does not run straight into the mutex we still
    // hold. A waiter counted above is already inside the wait (it released mu_ only by
    // waiting), and a waiter that comes later sees signalled_ under mu_ and does not wait. The
    // caller's reference keeps this object alive until we return.
    if (!wake) return;
    // An auto-reset event lets exactly one waiter through, so waking more would only make the
    // rest go back to sleep.
    if (manual_) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_.store(false, std::memory_order_relaxed);
  }

  int Wait(int ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto signalled = [this] { return signalled_.load(std::memory_order_relaxed); };
    if (!signalled() && ms != 0) {
      const auto start = std::chrono::steady_clock::now();
      const bool alone = g_waiting.fetch_add(1, std::memory_order_relaxed) == 0;
      if (alone && SpinningPays()) {
        lock.unlock();
        Spin(ms);
        lock.lock();
      }
      bool got = true;
      if (!signalled()) {
        ++waiters_;
        if (ms < 0) {
          cv_.wait(lock, signalled);
        } else {
          got = cv_.wait_until(lock, start + std::chrono::milliseconds(ms), signalled);
        }
        --waiters_;
      }
      g_waiting.fetch_sub(1, std::memory_order_relaxed);
      if (!got) return OSBASE_WAIT_TIMEOUT;
    } else if (!signalled()) {
      return OSBASE_WAIT_TIMEOUT;
    }
    if (!manual_) signalled_.store(false, std::memory_order_relaxed);
    return 0;
  }

 private:
  // Watches signalled_ for at most kSpinLimit (and at most `ms`, unless -1), and only as long
  // as no other thread starts to wait for an event. The caller checks again under mu_.
  void Spin(int ms) {
    using Clock = std::chrono::steady_clock;
    std::chrono::microseconds limit = kSpinLimit;
    if (ms >= 0 && std::chrono::milliseconds(ms) < limit) limit = std::chrono::milliseconds(ms);
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (signalled_.load(std::memory_order_relaxed)) return;
        CpuRelax();
      }
      if (g_waiting.load(std::memory_order_relaxed) > 1 || Clock::now() >= until) return;
    }
  }

  const bool manual_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> signalled_;  // changed only under mu_
  int waiters_ = 0;              // threads inside Wait's condition wait; guarded by mu_
};

}  // namespace

std::shared_ptr<Object> NewLock() {
  auto lock = std::make_shared<Lock>();
  return lock->Init() ? lock : nullptr;
}

void EnterLock(Object& lock) {
  static_cast<Lock&>(lock).Enter();
}

void LeaveLock(Object& lock) {
  static_cast<Lock&>(lock).Leave();
}

std::shared_ptr<Object> NewEvent(bool manual_reset, bool signalled) {
  return std::make_shared<Event>(manual_reset, signalled);
}

void SignalEvent(Object& event) {
  static_cast<Event&>(event).Set();
}

void ClearEvent(Object& event) {
  static_cast<Event&>(event).Reset();
}

}  // namespace osbase
