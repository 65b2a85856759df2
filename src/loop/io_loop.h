// The I/O threads that serve the sockets of every channel in the process. A fixed number of
// threads (kIoThreads), each with its own readiness set and its own channels: a channel lives on
// one thread from its attachment to its detachment, and that thread alone reads its socket,
// connects it and runs its timers. The threads start with the first channel and end with the
// last one, so a process that stops using channels keeps no thread for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "loop/poller.h"

namespace rpcwire {
namespace loop {

constexpr int kIoThreads = 2;
// The period of every client's OnTick: connection attempts, the noticing of a stop, idle
// tidying and the send-stall bound are all measured in it.
constexpr int kTickMs = 50;

class IoThread;

// What a loop thread does with a client; implemented by the channel. Every On* runs on the
// client's loop thread, one at a time.
class Client {
 public:
  virtual ~Client() = default;
  // The period's work. False detaches the client (it asked to stop).
  virtual bool OnTick(uint32_t now_ms) = 0;
  virtual void OnReadable() = 0;
  virtual void OnWritable() = 0;
  // The time the client asked for with Arm has come (`now_us` on NowUs's clock).
  virtual void OnDue(int64_t now_us) { (void)now_us; }
  // The client has left its loop thread (Detach, or OnTick's false): the last call the thread
  // makes for it, on that thread, so that what the client keeps with the thread can be let go
  // there. May come more than once for one detachment.
  virtual void OnDetached() {}

  // Loop bookkeeping, linked in place so that attaching and detaching allocate nothing.
  // `loop_thread` and `loop_request` are guarded by the process-wide loop lock and the thread's
  // lock; the list links belong to the loop thread.
  IoThread* loop_thread = nullptr;
  Client* loop_request = nullptr;  // next in the thread's attaching or detaching list
  Client* loop_prev = nullptr;     // in the thread's client list
  Client* loop_next = nullptr;
  Client* loop_gone = nullptr;  // next among the clients detached in this round
  bool loop_listed = false;     // in the thread's client list
  int loop_sock = -1;           // the socket in the readiness set, -1 for none
  // Changed under the thread's lock (WatchWrite comes from other threads), read by the loop.
  std::atomic<bool> loop_read{false};
  std::atomic<bool> loop_write{false};
  std::atomic<bool> loop_poke{false};  // OnTick wanted before the next period (Poke)
  // The loop thread's own: OnDue is due at loop_due (NowUs) while loop_armed.
  bool loop_armed = false;
  int64_t loop_due = 0;
};

// Attaches a client to the least loaded loop thread, starting it if need be; its first OnTick
// runs at once. False when no thread can be had.
bool Attach(Client* client);
// Detaches a client and returns once its loop thread will not touch it again. Any thread except
// the client's own loop thread inside one of its On* calls, which must return false from OnTick
// instead. Without effect for a client that is not attached.
void Detach(Client* client);
// Asks for the client's OnTick soon, from any thread (a stop, a record freed for a paused read).
void Poke(Client* client);
// A steady clock in microseconds, for Arm's times. Any thread.
int64_t NowUs();
// For the client's loop thread, inside one of its On* calls: OnDue runs once, in the first round
// that ends at or after `due_us` (NowUs), however quiet the sockets are; the loop's wait is cut
// short for it. Of several armings before it runs the earliest stands. Without effect elsewhere.
void Arm(Client* client, int64_t due_us);

// For the client's loop thread: watch `sock` for reading and/or writing (sock -1: nothing).
void Watch(Client* client, int sock, bool read, bool write);
// From any thread while the client is attached and watching a socket: changes the write interest.
// The caller serialises these calls for one client (the channel's send lock).
void WatchWrite(Client* client, bool write);

// For the client's loop thread, inside its OnTick: the client left its period's work undone for
// want of time (the period's share of connection steps was spent). The next period begins with
// the first client that said so, so that those behind a few slow ones in the list get their turn.
void PassedOver(Client* client);

// True on a loop thread.
bool OnLoopThread();

}  // namespace loop
}  // namespace rpcwire
