// The discovery responder: answers 4-byte UDP probes with the proxy's description.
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
constexpr int kProbeWaitMs = 100;  // the only pause of the proxy thread: it paces every turn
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

void AnswerProbe() {
  ProxyState& s = State();
  if (sys_Select(&s.udp_socket, 1, kProbeWaitMs) != 0) return;
  // One byte more than a probe, so a longer datagram is told apart from a probe.
  uint8_t probe[kProbeSize + 1];
  char ip[OSBASE_IP_SIZE] = {};
  uint16_t port = 0;
  if (sys_RecvFrom(s.udp_socket, probe, sizeof probe, ip, &port) != kProbeSize) return;
  uint8_t reply[kReplySize];
  BuildProbeReply(probe, reply);
  sys_SendTo(s.udp_socket, ip, port, reply, kReplySize);
}

}  // namespace proxy
}  // namespace rpcwire
