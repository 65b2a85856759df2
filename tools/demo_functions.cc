// The demonstration functions of `rpcwire proxy`; each runs on one of the proxy's pool threads.
#include "demo_functions.h"

#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "params.h"

namespace rpcwire_cli {
int EchoFunction(CNetFun* rec) {
  // The proxy's threads are C callers: nothing may be thrown back at them.
  try {
    std::vector<std::string> params;
    if (PopAll(rec, &params) != 0) return ERR_PARSE;
    return PushAll(rec, params, nullptr);
  } catch (const std::exception&) {
    return ERR_FAILED;
  }
}

int AddFunction(CNetFun* rec) {
  unsigned char a[4], b[4];
  if (rpcwire_get_param_count(rec) != 2 || rpcwire_get_cur_param_size(rec) != 4) return ERR_FAILED;
  if (rpcwire_pop_param(rec, a, 4, b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != 0) {
    return ERR_FAILED;
  }
  const uint32_t sum = static_cast<uint32_t>(DecodeI32(a)) + static_cast<uint32_t>(DecodeI32(b));
  const std::string bytes = EncodeI32(static_cast<int32_t>(sum));
  return PushOne(rec, bytes.data(), 4);
}

int TimeFunction(CNetFun* rec) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32] = {};
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return PushOne(rec, text, static_cast<int>(n) + 1);
}

int PeersFunction(CNetFun* rec) {
  try {
    // A peer may come between counting and copying; the copy simply stops at the space given.
    std::vector<PeerAddr> peers(static_cast<size_t>(get_connected_list(nullptr, 0)) + 8);
    const int n = get_connected_list(peers.data(), static_cast<int>(peers.size()));
    for (int i = 0; i < n; ++i) {
      char ip[RPCWIRE_IP_SIZE + 1] = {};  // terminated even when the field is full
      for (int k = 0; k < RPCWIRE_IP_SIZE; ++k) ip[k] = peers[static_cast<size_t>(i)].ip[k];
      const std::string text =
          std::string(ip) + ":" + std::to_string(peers[static_cast<size_t>(i)].port);
      const int r = PushOne(rec, text.c_str(), static_cast<int>(text.size()) + 1);
      if (r != 0) return r;
    }
    return 0;
  } catch (const std::exception&) {
    return ERR_FAILED;
  }
}

}  // namespace rpcwire_cli
