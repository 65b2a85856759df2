// The locks of the channel and the proxy, as types that the thread-safety analysis knows: an
// osbase critical section, a plain mutex, and their scoped guards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "netfun/thread_annotations.h"
#include "osbase.h"

namespace rpcwire {

// An osbase critical section: re-entrant, so a holder may enter again and must leave as often.
// The analysis counts it held or not; a second entry by its holder is written as such (the
// `...Locked` variants beside the functions that take the lock), not hidden from it. Made empty:
// the owner creates the osbase lock with Init and frees it with Destroy.
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Creates the osbase lock; false when none can be had (every guard would then be a no-op).
  bool Init() {
    Destroy();
    handle_ = sys_InitializeCriticalSection();
    return handle_ != OSBASE_NO_HANDLE;
  }
  // Frees the osbase lock, which nobody may hold then; idempotent.
  void Destroy() {
    sys_DeleteCriticalSection(handle_);
    handle_ = OSBASE_NO_HANDLE;
  }
  bool IsValid() const { return handle_ != OSBASE_NO_HANDLE; }

  // Blocks until the calling thread holds the lock.
  void Enter() ACQUIRE() { sys_EnterCriticalSection(handle_); }
  // Leaves one entry.
  void Leave() RELEASE() { sys_LeaveCriticalSection(handle_); }

 private:
  int64_t handle_ = OSBASE_NO_HANDLE;
};

// Holds a critical section for a scope.
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& cs) ACQUIRE(cs) : cs_(cs) { cs_.Enter(); }
  ~ScopedLock() RELEASE() {
    if (held_) cs_.Leave();
  }
  // Leaves the lock before the end of the scope.
  void Unlock() RELEASE() {
    cs_.Leave();
    held_ = false;
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& cs_;
  bool held_ = true;
};

// Leaves a held critical section for a scope and takes it again at its end: for the one write
// that a holder makes without the lock. The holder must have entered the lock exactly once.
class SCOPED_CAPABILITY ScopedUnlock {
 public:
  explicit ScopedUnlock(CriticalSection& cs) RELEASE(cs) : cs_(cs) { cs_.Leave(); }
  ~ScopedUnlock() RELEASE() { cs_.Enter(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  CriticalSection& cs_;
};

// A std::mutex the analysis knows (the standard library's is not annotated). Not re-entrant.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for a scope; may leave it and take it again within the scope, and waits on a
// std::condition_variable with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  void Lock() ACQUIRE() { lk_.lock(); }
  void Unlock() RELEASE() { lk_.unlock(); }
  // Leaves the mutex while it waits and holds it again when it returns, as the analysis assumes
  // of the whole call. The wait may end without a notification: test the condition again.
  void Wait(std::condition_variable& cv) { cv.wait(lk_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace rpcwire
