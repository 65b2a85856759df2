// The discovery responder: answers 4-byte UDP probes with the proxy's description.
#include <cstring>

#include "osbase.h"
#include "proxy/proxy_state.h"

namespace rpcwire {
namespace proxy {
namespace {
constexpr int kProbeSize = 4;
constexpr int kReplySize = 52;
constexpr int kProbeWaitMs = 100;  // the only pause of the proxy thread: it paces every turn
}  // namespace

void BuildProbeReply(const uint8_t probe[kProbeSize], uint8_t reply[kReplySize]) {
  const ProxyInfo info = CurrentInfo();  // one consistent copy, never half old and half new
  const uint32_t value = Load32(probe);
  const uint16_t echo = static_cast<uint16_t>((value & 0xFFFF) + (value >> 16));
  std::memcpy(reply, info.desc, sizeof info.desc);
  std::memcpy(reply + 32, info.ip, sizeof info.ip);
  Store16(reply + 48, info.port);
  Store16(reply + 50, echo);
}

void AnswerProbe() {
  ProxyState& s = State();
  if (sys_Select(&s.udp_socket, 1, kProbeWaitMs) != 0) return;
  // One byte more than a probe, so a longer datagram is told apart from a probe.
  uint8_t probe[kProbeSize + 1];
  char ip[16] = {};
  uint16_t port = 0;
  if (sys_RecvFrom(s.udp_socket, probe, sizeof probe, ip, &port) != kProbeSize) return;
  // Only those who may connect learn where to: a probe from an address the allow list does not
  // admit goes unanswered.
  if (!s.allow.Admits(ip)) return;
  uint8_t reply[kReplySize];
  BuildProbeReply(probe, reply);
  sys_SendTo(s.udp_socket, ip, port, reply, kReplySize);
}

}  // namespace proxy
}  // namespace rpcwire
