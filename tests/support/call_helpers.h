// Helpers the channel, call and fault tests share: a gate for callbacks, popping every parameter,
// the tests' one echo server, an echo round trip, reading whole frames from a raw peer, and a
// client channel connected to a raw peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "rpcwire.h"
#include "test_support.h"

namespace testsupport {

// A gate that callbacks wait at, for at most 30 s, until the test opens it.
struct Gate {
  std::atomic<int> waiting{0};
  std::atomic<bool> open{false};
  void Wait() {
    waiting.fetch_add(1);
    for (int i = 0; i < 6000 && !open.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waiting.fetch_sub(1);
  }
};

// Pops every parameter of `rec` in order, empty ones included; stops at the first failing pop.
inline std::vector<std::string> PopAll(CNetFun* rec) {
  std::vector<std::string> out;
  while (rpcwire_get_param_count(rec) > 0) {
    std::string p(static_cast<size_t>(rpcwire_get_cur_param_size(rec)), '\0');
    // A pop refuses a destination of size 0 even for an empty parameter: give it one byte.
    char scratch = 0;
    const bool empty = p.empty();
    if (rpcwire_pop_param(rec, empty ? &scratch : p.data(), empty ? 1 : static_cast<int>(p.size()),
                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != 0) {
      break;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Pushes each of `params` in order; 0, or the first failing push's result.
inline int PushAll(CNetFun* rec, const std::vector<std::string>& params) {
  static const char empty = 0;  // a null pointer would end the list
  for (const std::string& p : params) {
    const int r = rpcwire_push_param(rec, p.empty() ? &empty : p.data(), static_cast<int>(p.size()),
                                     nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    if (r != 0) return r;
  }
  return 0;
}

// The tests' echo server: the reply carries the request's parameters, unchanged and in order.
inline int EchoParams(CNetFun* rec) {
  return PushAll(rec, PopAll(rec));
}

// Calls "echo" with one parameter; true when exactly that parameter comes back.
inline bool EchoWorks(CNetSocket* ch, const std::string& payload) {
  CNetFun* rec = rpc_wire(ch, "echo", payload.data(), static_cast<int>(payload.size()), nullptr, 0,
                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rec == nullptr) return false;
  const std::vector<std::string> out = PopAll(rec);
  free_rpcwire(rec);
  return out.size() == 1 && out[0] == payload;
}

// The next complete frame from `peer` within timeout_ms. `pending` holds the bytes received
// beyond the frames already returned, from one call to the next.
inline bool ReadFrame(RawSocket& peer, std::vector<uint8_t>& pending, Decoded* d, int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    size_t used = 0;
    if (Decode(pending, d, &used)) {
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
      return true;
    }
    const int64_t left = end - NowMs();
    if (left <= 0) return false;
    std::vector<uint8_t> more = peer.Recv(1, static_cast<int>(left));
    if (more.empty()) return false;
    pending.insert(pending.end(), more.begin(), more.end());
    // Whatever else has arrived, so a large frame is not decoded anew for every byte.
    std::vector<uint8_t> rest = peer.RecvFor(5);
    pending.insert(pending.end(), rest.begin(), rest.end());
  }
}

// A client channel to a raw peer that the test drives by hand; released with the struct.
struct ClientOfRawPeer {
  RawListener listener;
  CNetSocket* ch = create_rpcwire("127.0.0.1", listener.port(), 1, -1);
  RawSocket peer;

  ClientOfRawPeer() = default;
  ClientOfRawPeer(const ClientOfRawPeer&) = delete;
  ClientOfRawPeer& operator=(const ClientOfRawPeer&) = delete;
  ~ClientOfRawPeer() {
    if (ch != nullptr) release_rpcwire(ch);
  }
  // Accepts the channel's next connection; true once both ends count it as connected, each
  // within timeout_ms.
  bool Accept(int timeout_ms = 5000) {
    if (!listener.valid() || ch == nullptr) return false;
    peer = listener.Accept(timeout_ms);
    return peer.valid() && WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, timeout_ms);
  }
};

}  // namespace testsupport
