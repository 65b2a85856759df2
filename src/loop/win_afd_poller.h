// Readiness on Windows without a scan of every socket per wait: the watched sockets are dealt to
// groups of up to kGroupSize, each group has one poll request out at the socket driver (through
// the "\Device\Afd" helper handle) for its members, and its completion arrives at an I/O
// completion port, so a wait costs the groups that had events, not the sockets watched. A
// request reports once; the next Wait sends the group's request again, so a socket that stays
// ready is reported again, as the level-triggered Poller promises. Internal to the Windows
// Poller.
//
// Why groups and not a request per socket: Wine's socket server walks every pending request on
// each socket event, so with thousands of single-socket requests a burst of events costs their
// product; a group's request carries its members in one.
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

  static constexpr int kGroupSize = 32;

 private:
  struct Group;
  struct Slot {
    Group* group = nullptr;
    void* base = nullptr;  // the handle the driver knows the socket by
    int sock = -1;
    void* token = nullptr;
    bool read = false;  // the interest now
    bool write = false;
    bool used = false;       // holds a socket, or one removed whose slot is not free yet
    bool removed = false;    // Remove came: the slot frees when its group has no request out
    unsigned long sent = 0;  // the events asked for it in the group's request out
  };
  AfdPoller(void* port, void* afd) : port_(port), afd_(afd) {}

  // All under mu_.
  void Queue(Group* g);
  void Cancel(Group* g);
  void FreeRemoved(Group* g);
  void ArmQueued(PollEvent* out, int max, int* got);
  void Nudge();

  void* const port_;  // the completion port
  void* const afd_;   // the helper handle the poll requests go through, bound to the port
  std::mutex mu_;
  std::unordered_map<int, Slot*> by_sock_;  // guarded by mu_
  std::vector<Group*> groups_;              // guarded by mu_: all of them, freed at the end
  std::vector<Group*> roomy_;               // guarded by mu_: groups with a free slot
  std::vector<Group*> queued_;              // guarded by mu_: to be sent (again) by the next Wait
  size_t outstanding_ = 0;                  // guarded by mu_: requests whose completion is due
  bool waiting_ = false;                    // guarded by mu_: Wait is in the port's wait
  // A wake-up or a nudge (send the queued requests, then wait on) is in the port: one is enough.
  std::atomic<bool> wake_posted_{false};
  std::atomic<bool> nudge_posted_{false};
};

}  // namespace loop
}  // namespace rpcwire
