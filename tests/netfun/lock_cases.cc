// Cases for the lock annotations, compiled one at a time by lock_annotations.cmake with clang's
// -Wthread-safety as errors: each GOOD_ case must compile, each BAD_ case must be refused by the
// analysis. Never linked.
#include "netfun/locks.h"
#include "netfun/net_socket.h"

struct Guarded {
  rpcwire::CriticalSection cs;
  rpcwire::Mutex mu;
  std::condition_variable cv;
  int by_cs GUARDED_BY(cs) = 0;
  int by_mu GUARDED_BY(mu) = 0;
  int* data PT_GUARDED_BY(cs) = nullptr;
  void NeedsCs() REQUIRES(cs) { ++by_cs; }
  void TakesCs() EXCLUDES(cs) {
    rpcwire::ScopedLock guard(cs);
    ++by_cs;
  }
};

int Case(Guarded& g, CNetSocket* channel) {
  int r = 0;
#if defined(GOOD_SCOPED_LOCK)
  rpcwire::ScopedLock guard(g.cs);
  g.by_cs = 1;
  g.NeedsCs();
  r = *g.data;
  {
    rpcwire::ScopedUnlock unlocked(g.cs);
    g.TakesCs();
  }
  g.by_cs = 2;  // held again after the unlocked scope
  guard.Unlock();
#elif defined(GOOD_MUTEX_LOCK)
  rpcwire::MutexLock lk(g.mu);
  while (g.by_mu == 0) lk.Wait(g.cv);
  lk.Unlock();
  lk.Lock();
  r = g.by_mu;
#elif defined(GOOD_CHANNEL)
  {
    rpcwire::ScopedLock guard(channel->lock);
    channel->ProcessDisconnLocked();
    r = channel->AllocCalleeFunLocked("f") != nullptr;
  }
  channel->ProcessDisconn();
#elif defined(BAD_NO_LOCK)
  r = g.by_cs;
#elif defined(BAD_POINTEE_NO_LOCK)
  *g.data = 1;
#elif defined(BAD_REQUIRES_NO_LOCK)
  g.NeedsCs();
#elif defined(BAD_AFTER_UNLOCK)
  rpcwire::ScopedLock guard(g.cs);
  guard.Unlock();
  g.by_cs = 1;
#elif defined(BAD_IN_UNLOCKED_SCOPE)
  rpcwire::ScopedLock guard(g.cs);
  {
    rpcwire::ScopedUnlock unlocked(g.cs);
    g.by_cs = 1;
  }
#elif defined(BAD_SECOND_ENTRY)
  rpcwire::ScopedLock guard(g.cs);
  g.TakesCs();
#elif defined(BAD_MUTEX_UNLOCKED)
  rpcwire::MutexLock lk(g.mu);
  lk.Unlock();
  r = g.by_mu;
#elif defined(BAD_CHANNEL_LOCKED_FORM_WITHOUT_LOCK)
  channel->ProcessDisconnLocked();
#elif defined(BAD_CHANNEL_SECOND_ENTRY)
  rpcwire::ScopedLock guard(channel->lock);
  channel->ProcessDisconn();
#else
#error "no case chosen"
#endif
  (void)g;
  (void)channel;
  return r;
}
