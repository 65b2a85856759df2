// The raw TCP transport, the floor: 4-byte length prefix, TCP_NODELAY, one connection. One caller
// does send-then-receive itself; several callers pipeline on the connection and a reader thread
// hands each in-order echo to the caller that waits for it.
#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common.h"
#include "tcp_io.h"
#include "transport.h"

namespace {

struct Waiter {
  uint8_t* out;
  size_t n;
  bool done = false;
  bool ok = false;
  std::condition_variable cv;
};

class TcpTransport : public bench::Transport {
 public:
  bool Open(int port, int threads, bench::ReportFn) override {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    bench::NoDelay(fd_);
    if (threads > 1) {
      pipelined_ = true;
      std::thread(&TcpTransport::ReadLoop, this).detach();
    }
    return true;
  }

  bool Call(int, const uint8_t* in, size_t n, uint8_t* out) override {
    if (!pipelined_) {
      uint32_t got;
      return bench::WriteFrame(fd_, in, static_cast<uint32_t>(n)) && bench::ReadLength(fd_, &got) &&
             got == n && bench::ReadAll(fd_, out, n);
    }
    Waiter w;
    w.out = out;
    w.n = n;
    std::unique_lock<std::mutex> lock(mu_);
    // Queue order is send order, which is the order the echoes come back in.
    queue_.push_back(&w);
    if (!bench::WriteFrame(fd_, in, static_cast<uint32_t>(n))) return false;
    w.cv.wait_for(lock, std::chrono::seconds(30), [&] { return w.done; });
    return w.ok;
  }

  std::string Sharing(int threads) const override {
    return threads > 1 ? "one TCP connection, requests pipelined under a send lock, a reader "
                         "thread completes callers in order"
                       : "one TCP connection, send then receive on the caller's thread";
  }

 private:
  // Ends when the connection closes, which the driver's exit does.
  void ReadLoop() {
    for (;;) {
      uint32_t got;
      if (!bench::ReadLength(fd_, &got)) return;
      Waiter* w;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty()) return;
        w = queue_.front();
        queue_.pop_front();
      }
      const bool ok = got == w->n && bench::ReadAll(fd_, w->out, got);
      std::lock_guard<std::mutex> lock(mu_);
      w->ok = ok;
      w->done = true;
      w->cv.notify_one();
      if (!ok) return;
    }
  }

  int fd_ = -1;
  bool pipelined_ = false;
  std::mutex mu_;  // guards queue_ and the sending side of fd_
  std::deque<Waiter*> queue_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bench::Transport* bench_make_transport() {
  return new TcpTransport;
}
