// POSIX threads and sleeping.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "handles.h"
#include "osbase.h"

namespace osbase {
namespace {

// What the running thread shares with its handle: whether it may run its entry function, and
// whether that has returned.
struct ThreadState {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;         // guarded by mu: the handle exists, the entry may run
  bool cancelled = false;  // guarded by mu: no handle could be made, the entry must not run
  bool done = false;       // guarded by mu
};

struct Start {
  osbase_thread_fn entry;
  void* arg;
  std::shared_ptr<ThreadState> state;
};

void* Run(void* p) {
  std::unique_ptr<Start> start(static_cast<Start*>(p));
  {
    // sys_CreateThread reports failure when it cannot make the handle, and its caller then frees
    // what `arg` points to: the entry runs only once the handle exists.
    std::unique_lock<std::mutex> lock(start->state->mu);
    start->state->cv.wait(lock, [&] { return start->state->go || start->state->cancelled; });
    if (start->state->cancelled) return nullptr;
  }
  start->entry(start->arg);
  std::lock_guard<std::mutex> lock(start->state->mu);
  start->state->done = true;
  start->state->cv.notify_all();
  return nullptr;
}

// The handle's side of a thread. The running thread holds only the state, never this object, so
// the destructor (which detaches a thread that nobody joined) never runs on the thread itself
// unless the thread closes its own handle, where detaching is also right.
class Thread : public Waitable {
 public:
  Thread(pthread_t tid, std::shared_ptr<ThreadState> state)
      : Waitable(Kind::kThread), tid_(tid), state_(std::move(state)) {}
  // Lets the thread run its entry (go) or end at once without running it.
  void Release(bool go) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      (go ? state_->go : state_->cancelled) = true;
    }
    state_->cv.notify_all();
  }
  ~Thread() override {
    if (!joined_) pthread_detach(tid_);
  }

  int Wait(int ms) override {
    {
      std::unique_lock<std::mutex> lock(state_->mu);
      auto done = [this] { return state_->done; };
      if (ms < 0) {
        state_->cv.wait(lock, done);
      } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(ms), done)) {
        return OSBASE_WAIT_TIMEOUT;
      }
    }
    // The entry has returned, so the join takes no longer than the thread's last few steps; it
    // frees the thread's resources now rather than when the handle closes.
    std::lock_guard<std::mutex> lock(join_mu_);
    if (!joined_) {
      pthread_join(tid_, nullptr);
      joined_ = true;
    }
    return 0;
  }

 private:
  const pthread_t tid_;
  const std::shared_ptr<ThreadState> state_;
  std::mutex join_mu_;
  bool joined_ = false;  // guarded by join_mu_ (the destructor runs when nobody else holds it)
};

}  // namespace
}  // namespace osbase

using osbase::Start;
using osbase::Thread;
using osbase::ThreadState;

extern "C" OSBASE_API int64_t sys_CreateThread(osbase_thread_fn entry, void* arg, int flags) {
  if (entry == nullptr || flags != 0) return OSBASE_NO_HANDLE;
  try {
    auto state = std::make_shared<ThreadState>();
    auto start = std::make_unique<Start>(Start{entry, arg, state});
    pthread_t tid;
    if (pthread_create(&tid, nullptr, osbase::Run, start.get()) != 0) return OSBASE_NO_HANDLE;
    start.release();  // the thread owns it now; it waits at the state until released
    std::shared_ptr<Thread> thread;
    int64_t handle = OSBASE_NO_HANDLE;
    try {
      thread = std::make_shared<Thread>(tid, state);
      handle = osbase::AddHandle(thread);
    } catch (const std::bad_alloc&) {
      handle = OSBASE_NO_HANDLE;
    }
    if (thread == nullptr) {
      // No object to release it through: do so directly, and let it end detached.
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->cancelled = true;
      }
      state->cv.notify_all();
      pthread_detach(tid);
      return OSBASE_NO_HANDLE;
    }
    // Without a handle the thread ends without running the entry; the object detaches it.
    thread->Release(handle != OSBASE_NO_HANDLE);
    return handle;
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API void sys_Sleep(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  // An absolute deadline on the monotonic clock: a signal that interrupts the sleep does not
  // shorten it, and a clock change does not lengthen it.
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
