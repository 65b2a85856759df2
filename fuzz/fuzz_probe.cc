// Fuzzes the discovery responder: arbitrary proxy descriptions and datagrams of any size reach
// BuildProbeReply and AnswerProbe over a real UDP socket on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proxy/proxy_state.h"

namespace {

int BoundUdp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rpcwire::proxy::State;
  // Bytes 0-51: a ProxyInfo as a caller might pass it (fields possibly unterminated); the rest is
  // the datagram.
  if (size < sizeof(ProxyInfo)) return 0;
  ProxyInfo in;
  std::memcpy(&in, data, sizeof in);
  const int set = proxy_set_info(&in);
  ProxyInfo info;
  if (proxy_get_info(&info) != 0) std::abort();
  if (info.desc[sizeof info.desc - 1] != '\0' || info.ip[sizeof info.ip - 1] != '\0') std::abort();
  if (set == 0 && (std::strncmp(info.desc, in.desc, sizeof info.desc - 1) != 0 ||
                   info.port != in.port || info.timeout != in.timeout))
    std::abort();

  const uint8_t* dgram = data + sizeof in;
  const size_t dgram_len = size - sizeof in;
  uint8_t reply[RPCWIRE_PROBE_REPLY_SIZE];
  if (dgram_len >= RPCWIRE_PROBE_SIZE) {
    rpcwire::proxy::BuildProbeReply(dgram, reply);
    const uint32_t v = rpcwire::Load32(dgram);
    if (std::memcmp(reply, info.desc, sizeof info.desc) != 0 ||
        std::memcmp(reply + offsetof(ProxyInfo, ip), info.ip, sizeof info.ip) != 0 ||
        rpcwire::Load16(reply + offsetof(ProxyInfo, port)) != info.port ||
        rpcwire::Load16(reply + offsetof(ProxyInfo, timeout)) !=
            static_cast<uint16_t>((v & 0xFFFF) + (v >> 16)))
      std::abort();
  }

  // The responder's own socket and a sender: only a datagram of exactly a probe's size is
  // answered.
  static uint16_t responder_port = 0, sender_port = 0;
  static int responder = BoundUdp(&responder_port);
  static int sender = BoundUdp(&sender_port);
  State().udp_socket = responder;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(responder_port);
  if (sendto(sender, dgram, dgram_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(dgram_len))
    return 0;  // too large for one datagram
  rpcwire::proxy::AnswerProbe();
  uint8_t got[64];
  const ssize_t n = recv(sender, got, sizeof got, MSG_DONTWAIT);
  if (dgram_len == RPCWIRE_PROBE_SIZE) {
    // The responder answers a source at a bounded rate, far below the fuzzer's, so most probes
    // go unanswered once the budget is spent; every reply that does come must be the right one.
    // Loopback delivers at once, but allow the reply a moment before calling it missing.
    ssize_t m = n;
    for (int i = 0; i < 5 && m < 0; ++i) {
      usleep(200);
      m = recv(sender, got, sizeof got, MSG_DONTWAIT);
    }
    if (m >= 0 &&
        (m != RPCWIRE_PROBE_REPLY_SIZE || std::memcmp(got, reply, RPCWIRE_PROBE_REPLY_SIZE) != 0))
      std::abort();
    static bool answered_once = false;
    answered_once = answered_once || m >= 0;
    // The first probe of a run finds the budget full: it must be answered.
    if (!answered_once) std::abort();
  } else if (n >= 0) {
    std::abort();  // anything but a probe must stay unanswered
  }
  return 0;
}
