// Helpers the channel, call and fault tests share: a gate for callbacks, an echo round trip,
// and reading whole frames from a raw peer.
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

// Calls "echo" with one parameter; true when exactly that parameter comes back.
inline bool EchoWorks(CNetSocket* ch, const std::string& payload) {
  CNetFun* rec = rpc_wire(ch, "echo", payload.data(), static_cast<int>(payload.size()), nullptr, 0,
                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rec == nullptr) return false;
  std::string out(static_cast<size_t>(rpcwire_get_cur_param_size(rec)), '\0');
  const int r = out.empty()
                    ? -1
                    : rpcwire_pop_param(rec, out.data(), static_cast<int>(out.size()), nullptr, 0,
                                        nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  free_rpcwire(rec);
  return r == 0 && out == payload;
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

}  // namespace testsupport
