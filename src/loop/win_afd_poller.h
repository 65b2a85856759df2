// Readiness on Windows without a scan of every socket per wait: each watched socket has one poll
// request out at the socket driver (the "\Device\Afd" helper handle), and its completion arrives
// at an I/O completion port, so a wait costs the events that happened, not the sockets watched.
// A request reports once; the next Wait sends it again, so a socket that stays readable is
// reported again, as the level-triggered Poller promises. Internal to the Windows Poller.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "loop/poller.h"

namespace rpcwire {
namespace loop {

class AfdPoller {
 public:
  // Null when the system gives no such route (no helper handle, no port, or a first request
  // that does not complete): the caller falls back to WSAPoll.
  static AfdPoller* Open();
  ~AfdPoller();
  AfdPoller(const AfdPoller&) = delete;
  AfdPoller& operator=(const AfdPoller&) = delete;

  bool Add(int sock, void* token, bool read, bool write);
  bool Modify(int sock, void* token, bool read, bool write);
  void Remove(int sock);
  int Wait(PollEvent* out, int max, int timeout_ms);
  void Wake();

 private:
  struct Watched;
  AfdPoller(void* port, void* afd) : port_(port), afd_(afd) {}

  // All under mu_.
  void Queue(Watched* w);
  void Cancel(Watched* w);
  void Release(Watched* w);
  void ArmQueued(PollEvent* out, int max, int* got);
  void Nudge();

  void* const port_;  // the completion port
  void* const afd_;   // the helper handle the poll requests go through, bound to the port
  std::mutex mu_;
  std::unordered_map<int, Watched*> by_sock_;  // guarded by mu_
  std::vector<Watched*> queued_;  // guarded by mu_: to be sent (again) by the next Wait
  std::vector<Watched*> spare_;   // guarded by mu_: released, for the next Add
  size_t outstanding_ = 0;        // guarded by mu_: requests whose completion has not come
  bool waiting_ = false;          // guarded by mu_: Wait is in the port's wait
  // A wake-up or a nudge (send the queued requests, then wait on) is in the port: one is enough.
  std::atomic<bool> wake_posted_{false};
  std::atomic<bool> nudge_posted_{false};
};

}  // namespace loop
}  // namespace rpcwire
