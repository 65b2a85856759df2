// POSIX critical sections and events.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "handles.h"
#include "osbase.h"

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

// A manual- or auto-reset event on a condition variable. signalled_ is guarded by mu_.
class Event : public Waitable {
 public:
  Event(bool manual, bool signalled)
      : Waitable(Kind::kEvent), manual_(manual), signalled_(signalled) {}

  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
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
    signalled_ = false;
  }

  int Wait(int ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto signalled = [this] { return signalled_; };
    if (ms < 0) {
      cv_.wait(lock, signalled);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), signalled)) {
      return OSBASE_WAIT_TIMEOUT;
    }
    if (!manual_) signalled_ = false;
    return 0;
  }

 private:
  const bool manual_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_;  // guarded by mu_
};

}  // namespace
}  // namespace osbase

using osbase::Event;
using osbase::Kind;
using osbase::Lock;

extern "C" OSBASE_API int64_t sys_InitializeCriticalSection(void) {
  try {
    auto lock = std::make_shared<Lock>();
    if (!lock->Init()) return OSBASE_NO_HANDLE;
    return osbase::AddHandle(std::move(lock));
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API void sys_EnterCriticalSection(int64_t lock) {
  if (auto l = osbase::Find<Lock>(lock, Kind::kLock)) l->Enter();
}

extern "C" OSBASE_API void sys_LeaveCriticalSection(int64_t lock) {
  if (auto l = osbase::Find<Lock>(lock, Kind::kLock)) l->Leave();
}

extern "C" OSBASE_API void sys_DeleteCriticalSection(int64_t lock) {
  osbase::RemoveHandle(lock, Kind::kLock);
}

extern "C" OSBASE_API int64_t sys_CreateEvent(int manual_reset, int initial_state,
                                              const char* name) {
  if (name != nullptr) return OSBASE_NO_HANDLE;  // named events would be shared between processes
  try {
    return osbase::AddHandle(std::make_shared<Event>(manual_reset != 0, initial_state != 0));
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API int sys_SetEvent(int64_t event) {
  auto e = osbase::Find<Event>(event, Kind::kEvent);
  if (!e) return ERR_INVALID_HANDLE;
  e->Set();
  return 0;
}

extern "C" OSBASE_API int sys_ResetEvent(int64_t event) {
  auto e = osbase::Find<Event>(event, Kind::kEvent);
  if (!e) return ERR_INVALID_HANDLE;
  e->Reset();
  return 0;
}
