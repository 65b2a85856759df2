// The discovery responder: answers 4-byte UDP probes with the proxy's description.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "osbase.h"
#include "proxy/proxy_state.h"

namespace rpcwire {
namespace proxy {
namespace {
constexpr int kProbeSize = RPCWIRE_PROBE_SIZE;
constexpr int kReplySize = RPCWIRE_PROBE_REPLY_SIZE;
static_assert(sizeof(ProxyInfo) == kReplySize, "the reply is a ProxyInfo as it lies in memory");
constexpr int kProbesPerTurn = 16;  // then the turn goes on to its peers

// Replies are budgeted, so that the responder cannot multiply a flood of small probes into a
// flood of larger replies towards a forged sender: each source address gets up to
// kSourceRepliesPerSecond (a burst of as many at once), all sources together up to
// kTotalRepliesPerSecond. A prober that probes a few times a second is never refused; probes
// beyond a budget are read and dropped without a reply.
constexpr int kSourceRepliesPerSecond = 20;
constexpr int kTotalRepliesPerSecond = 200;
constexpr int kTrackedSources = 64;  // the least recently heard one makes room for a new one

// A token bucket counted in thousandths of a reply, refilled from the elapsed milliseconds.
struct Bucket {
  int64_t milli = 0;
  uint32_t at = 0;
  bool Take(int per_second, uint32_t now) {
    milli = std::min<int64_t>(milli + static_cast<int64_t>(now - at) * per_second,
                              static_cast<int64_t>(per_second) * 1000);
    at = now;
    if (milli < 1000) return false;
    milli -= 1000;
    return true;
  }
};

struct Source {
  char ip[OSBASE_IP_SIZE];
  Bucket bucket;
};

// The proxy thread's alone.
struct Budget {
  Source sources[kTrackedSources] = {};
  int used = 0;
  Bucket total;
  bool primed = false;

  bool Allow(const char* ip, uint32_t now) {
    if (!primed) {
      total = Bucket{static_cast<int64_t>(kTotalRepliesPerSecond) * 1000, now};
      primed = true;
    }
    Source* src = nullptr;
    for (int i = 0; i < used && src == nullptr; ++i) {
      if (std::strcmp(sources[i].ip, ip) == 0) src = &sources[i];
    }
    if (src == nullptr) {
      if (used < kTrackedSources) {
        src = &sources[used++];
      } else {
        src = &sources[0];
        for (int i = 1; i < used; ++i) {
          if (static_cast<int32_t>(sources[i].bucket.at - src->bucket.at) < 0) src = &sources[i];
        }
      }
      std::memcpy(src->ip, ip, sizeof src->ip);
      src->bucket = Bucket{static_cast<int64_t>(kSourceRepliesPerSecond) * 1000, now};
    }
    // The source's budget first: a flooder spends its own, not everyone's.
    return src->bucket.Take(kSourceRepliesPerSecond, now) &&
           total.Take(kTotalRepliesPerSecond, now);
  }
};

Budget& TheBudget() {
  static Budget budget;
  return budget;
}
}  // namespace

void BuildProbeReply(const uint8_t probe[kProbeSize], uint8_t reply[kReplySize]) {
  const ProxyInfo info = CurrentInfo();  // one consistent copy, never half old and half new
  const uint32_t value = Load32(probe);
  const uint16_t echo = static_cast<uint16_t>((value & 0xFFFF) + (value >> 16));
  std::memcpy(reply, info.desc, sizeof info.desc);
  std::memcpy(reply + offsetof(ProxyInfo, ip), info.ip, sizeof info.ip);
  Store16(reply + offsetof(ProxyInfo, port), info.port);
  Store16(reply + offsetof(ProxyInfo, timeout), echo);
}

bool AnswerProbe() {
  ProxyState& s = State();
  bool took = false;
  for (int i = 0; i < kProbesPerTurn; ++i) {
    if (sys_Select(&s.udp_socket, 1, 0) != 0) return took;
    took = true;
    // One byte more than a probe, so a longer datagram is told apart from a probe.
    uint8_t probe[kProbeSize + 1];
    char ip[OSBASE_IP_SIZE] = {};
    uint16_t port = 0;
    if (sys_RecvFrom(s.udp_socket, probe, sizeof probe, ip, &port) != kProbeSize) continue;
    ip[sizeof ip - 1] = '\0';
    // Only those who may connect learn where to: a probe from an address the allow list does
    // not admit goes unanswered, and spends none of the reply budget.
    if (!s.allow.Admits(ip)) continue;
    if (!TheBudget().Allow(ip, ClockTicks())) continue;
    uint8_t reply[kReplySize];
    BuildProbeReply(probe, reply);
    sys_SendTo(s.udp_socket, ip, port, reply, kReplySize);
  }
  return took;
}

}  // namespace proxy
}  // namespace rpcwire
