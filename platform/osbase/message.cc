// The message facility: callbacks registered with a context, each message delivered to them all.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "osbase.h"

namespace {

// One registration. Deliveries hold it by shared pointer, so it outlives its removal from the
// list while a delivery still refers to it. Its fields other than the callback and context are
// guarded by the facility's mu.
struct Registration {
  Registration(osbase_message_fn c, void* x) : callback(c), context(x) {}
  const osbase_message_fn callback;
  void* const context;
  bool live = true;
  // The thread of each delivery to this registration that is running now (a thread appears
  // more than once when a callback sends a message that reaches the same registration again).
  std::vector<std::thread::id> delivering;
};

// Shared by every thread. Callbacks always run with mu released.
struct Facility {
  std::mutex mu;
  std::condition_variable delivered;              // a delivery ended
  std::list<std::shared_ptr<Registration>> regs;  // guarded by mu, in registration order
};

// Never destroyed, so that threads still running during exit can use it.
Facility& TheFacility() {
  static Facility* f = new Facility;
  return *f;
}

// True while a delivery to `r` that runs on another thread has not ended. Called with mu held.
bool BusyElsewhere(const Registration& r, std::thread::id self) {
  return std::any_of(r.delivering.begin(), r.delivering.end(),
                     [self](std::thread::id t) { return t != self; });
}

}  // namespace

extern "C" OSBASE_API int regist_message(osbase_message_fn callback, void* context) {
  if (callback == nullptr) return ERR_FAILED;
  Facility& f = TheFacility();
  try {
    auto r = std::make_shared<Registration>(callback, context);
    std::lock_guard<std::mutex> lock(f.mu);
    f.regs.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
  return 0;
}

extern "C" OSBASE_API int unregist_message(osbase_message_fn callback) {
  Facility& f = TheFacility();
  std::lock_guard<std::mutex> lock(f.mu);
  int ended = 0;
  for (auto it = f.regs.begin(); it != f.regs.end();) {
    if ((*it)->callback == callback) {
      (*it)->live = false;
      it = f.regs.erase(it);
      ++ended;
    } else {
      ++it;
    }
  }
  return ended;
}

extern "C" OSBASE_API int unregist_message_ctx(osbase_message_fn callback, void* context,
                                               int wait) {
  Facility& f = TheFacility();
  std::unique_lock<std::mutex> lock(f.mu);
  // Removal from the list is done in place first, so that nothing can fail after a registration
  // has been ended; the ended ones are then waited for one by one.
  std::list<std::shared_ptr<Registration>> ended;
  for (auto it = f.regs.begin(); it != f.regs.end();) {
    auto next = std::next(it);
    if ((*it)->callback == callback && (*it)->context == context) {
      (*it)->live = false;
      ended.splice(ended.end(), f.regs, it);
    }
    it = next;
  }
  // Without waiting, deliveries that had begun may still be running: the caller only needs
  // that no new one begins, which `live` already ensures.
  if (wait == 0) return static_cast<int>(ended.size());
  // A delivery on this very thread is one of our callers up the stack: waiting for it would
  // never end, and it cannot call the callback again once it returns to us.
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& r : ended) {
    f.delivered.wait(lock, [&] { return !BusyElsewhere(*r, self); });
  }
  return static_cast<int>(ended.size());
}

extern "C" OSBASE_API int send_messages(int value, const char* text) {
  Facility& f = TheFacility();
  std::vector<std::shared_ptr<Registration>> snapshot;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    try {
      snapshot.assign(f.regs.begin(), f.regs.end());
    } catch (const std::bad_alloc&) {
      return ERR_FAILED;
    }
  }
  if (text == nullptr) text = "";
  const std::thread::id self = std::this_thread::get_id();
  long long sum = 0;
  for (const auto& r : snapshot) {
    {
      std::lock_guard<std::mutex> lock(f.mu);
      // Ended after the snapshot was taken: its owner may already rely on no further calls.
      if (!r->live) continue;
      try {
        r->delivering.push_back(self);
      } catch (const std::bad_alloc&) {
        continue;
      }
    }
    sum += r->callback(text, value, r->context);
    {
      std::lock_guard<std::mutex> lock(f.mu);
      r->delivering.erase(std::find(r->delivering.begin(), r->delivering.end(), self));
    }
    f.delivered.notify_all();
  }
  // Clamped rather than wrapped: a huge sum of positive results must not come out negative.
  return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}
