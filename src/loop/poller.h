// The readiness set of one I/O thread, over epoll on Linux; on Windows over poll requests that
// complete at an I/O completion port (win_afd_poller.h), or over WSAPoll where that route is
// missing or RPCWIRE_POLLER=wsapoll asks for it. Also the few non-blocking socket calls the loop
// makes itself. Internal to rpcwire: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rpcwire {
namespace loop {

struct PollEvent {
  void* token;
  bool readable;  // readable, hung up or in error: the next receive tells which
  bool writable;
};

// One bytes range of a gathered write.
struct Chunk {
  const uint8_t* data;
  size_t size;
};

// What a non-blocking write did: bytes taken (> 0), kWouldBlock, or kLost (the connection is
// gone or failed).
constexpr long kWouldBlock = 0;
constexpr long kLost = -1;

#ifdef _WIN32
class AfdPoller;
#endif

// Makes a connected socket non-blocking. False when the OS refuses.
bool SetNonBlocking(int sock);
// Writes as many of the chunks as the socket takes now, in order, in one system call.
long WriteSome(int sock, const Chunk* chunks, int count);
// Shuts a connected socket down both ways, so the peer sees the connection end now, though the
// socket is closed only later by its owner.
void Shutdown(int sock);

class Poller {
 public:
  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the OS gives no readiness set or wake-up; the poller is unusable then.
  bool Open();
  // Watches `sock` for reading and, when `write`, for room to write; `token` comes back with its
  // events. Add once per socket; Modify changes the interest (any thread); Remove before the
  // socket is closed. False when the OS refuses.
  bool Add(int sock, void* token, bool read, bool write);
  bool Modify(int sock, void* token, bool read, bool write);
  void Remove(int sock);
  // Waits at most timeout_ms (0: not at all) for events, fills at most `max` and returns how
  // many (0 after a wake-up or the timeout). Only the thread that owns the poller.
  int Wait(PollEvent* out, int max, int timeout_ms);
  // Ends a Wait under way, or makes the next one return at once. Any thread.
  void Wake();
  // Which system interface Open chose: "epoll", "afd" (the completion port) or "wsapoll".
  const char* Kind() const;

 private:
#ifdef _WIN32
  AfdPoller* afd_ = nullptr;  // when the completion-port route is had; else WSAPoll below
  struct Entry {
    int sock;
    void* token;
    bool read;
    bool write;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;      // guarded by mu_
  std::vector<Entry> snapshot_;     // Wait's own copy
  std::vector<unsigned char> fds_;  // WSAPOLLFD array, kept as bytes to keep windows.h out
  size_t scan_from_ = 0;            // Wait's own: where its report of the ready sockets begins
  int wake_recv_ = -1;
  int wake_send_ = -1;
#else
  int epoll_ = -1;
  int wake_ = -1;  // eventfd
#endif
};

}  // namespace loop
}  // namespace rpcwire
