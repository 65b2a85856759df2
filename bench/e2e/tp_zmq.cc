// The ZeroMQ transport. One caller: a REQ socket. Several callers: ZeroMQ sockets are not
// thread-safe, so each caller has a REQ socket on an in-process ROUTER, and zmq_proxy forwards
// between it and one DEALER that holds the single TCP connection to the server's ROUTER.
#include <zmq.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport.h"

namespace {

class ZmqTransport : public bench::Transport {
 public:
  bool Open(int port, int threads, bench::ReportFn) override {
    ctx_ = zmq_ctx_new();
    const std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
    if (threads == 1) {
      void* req = zmq_socket(ctx_, ZMQ_REQ);
      if (zmq_connect(req, ep.c_str()) != 0) return false;
      callers_.push_back(req);
      return true;
    }
    void* front = zmq_socket(ctx_, ZMQ_ROUTER);
    void* back = zmq_socket(ctx_, ZMQ_DEALER);
    int hwm = 0;  // no limit: 64 callers must never be dropped or blocked by a queue bound
    zmq_setsockopt(front, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(front, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(back, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(back, ZMQ_RCVHWM, &hwm, sizeof hwm);
    if (zmq_bind(front, "inproc://callers") != 0 || zmq_connect(back, ep.c_str()) != 0) {
      return false;
    }
    // Runs until the driver exits.
    std::thread([front, back] { zmq_proxy(front, back, nullptr); }).detach();
    for (int i = 0; i < threads; ++i) {
      void* req = zmq_socket(ctx_, ZMQ_REQ);
      if (zmq_connect(req, "inproc://callers") != 0) return false;
      callers_.push_back(req);
    }
    return true;
  }

  bool Call(int thread, const uint8_t* in, size_t n, uint8_t* out) override {
    void* s = callers_[static_cast<size_t>(thread)];
    if (zmq_send(s, in, n, 0) != static_cast<int>(n)) return false;
    zmq_msg_t m;
    zmq_msg_init(&m);
    const int got = zmq_msg_recv(&m, s, 0);
    const bool ok = got == static_cast<int>(n);
    if (ok) std::memcpy(out, zmq_msg_data(&m), n);
    zmq_msg_close(&m);
    return ok;
  }

  std::string Sharing(int threads) const override {
    return threads > 1 ? "callers' REQ sockets -> inproc ROUTER -> zmq_proxy -> one DEALER (one "
                         "TCP connection) -> server ROUTER"
                       : "one REQ socket (one TCP connection) -> server ROUTER";
  }

 private:
  void* ctx_ = nullptr;
  std::vector<void*> callers_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bench::Transport* bench_make_transport() {
  return new ZmqTransport;
}
