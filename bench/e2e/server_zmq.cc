// The ZeroMQ echo server: one ROUTER socket that sends every message back with its envelope, so
// it answers REQ clients and DEALER clients alike.
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

#include "common.h"

int main(int argc, char** argv) {
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  void* ctx = zmq_ctx_new();
  void* router = zmq_socket(ctx, ZMQ_ROUTER);
  int hwm = 0;
  zmq_setsockopt(router, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(router, ZMQ_RCVHWM, &hwm, sizeof hwm);
  const std::string ep = std::string("tcp://127.0.0.1:") + argv[1];
  if (zmq_bind(router, ep.c_str()) != 0) return 1;
  std::thread([router] {
    // Ends with the process.
    for (;;) {
      std::vector<zmq_msg_t> parts;
      int more = 1;
      while (more) {
        parts.emplace_back();
        zmq_msg_init(&parts.back());
        if (zmq_msg_recv(&parts.back(), router, 0) < 0) return;
        more = zmq_msg_more(&parts.back());
      }
      for (size_t i = 0; i < parts.size(); ++i) {
        zmq_msg_send(&parts[i], router, i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
      }
    }
  }).detach();
  bench::AnnounceReady();
  bench::WaitForStop(900);
}
