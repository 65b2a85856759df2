// `rpcwire discover`: finds proxies with a UDP probe to port 30001 and lists their answers.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"
#include "rpcwire_proxy.h"
#include "session.h"

namespace rpcwire_cli {
namespace {
constexpr size_t kReplySize = RPCWIRE_PROBE_REPLY_SIZE;  // a ProxyInfo, the echo in `timeout`
constexpr long long kDefaultTimeoutMs = 1000;
constexpr long long kMaxTimeoutMs = 60000;
constexpr const char* kBroadcastAddress = "255.255.255.255";

const char* const kHelp =
    "Usage: rpcwire discover [--to ADDR | --broadcast] [--timeout MS] [--json]\n"
    "\n"
    "Sends a discovery probe to UDP port 30001 and lists each proxy that answers: its\n"
    "description, the address and TCP port to call it on, and the round trip. Replies whose\n"
    "echo of the probe is wrong are ignored. A probe to one address ends at the first good\n"
    "answer; a broadcast collects answers until the timeout.\n"
    "\n"
    "Options:\n"
    "  --to ADDR      probe the host ADDR (default 127.0.0.1, this host)\n"
    "  --broadcast    probe every host of the local network (255.255.255.255)\n"
    "  --timeout MS   wait at most MS milliseconds for answers (default 1000)\n"
    "  --json         print one JSON object per proxy, one per line, instead of the table:\n"
    "                 {\"desc\", \"address\", \"port\", \"rtt_ms\"}\n"
    "  --help         show this help\n"
    "\n"
    "A proxy that accepts peers on all interfaces (ip 0.0.0.0) is listed with the address it\n"
    "answered from. Exit status 1 when no proxy answered.\n"
    "\n";

struct Found {
  std::string desc;
  std::string address;
  uint16_t port;
  double rtt_ms;
};

// Builds the number low byte first from single bytes, so neither the host's byte order nor the
// alignment of the buffer matters. The bytes 0x0F 0x27 give 0x270F, which is 9999.
uint16_t Load16(const unsigned char* b) {
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// Ends at the first NUL or at `size`, whichever comes first, so a field filled to its last byte
// without a NUL is still read within its bounds.
std::string Field(const unsigned char* data, size_t size) {
  size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  return std::string(reinterpret_cast<const char*>(data), n);
}
}  // namespace

// Checks the options, sends one probe, then gathers answers into `found` and prints them only once
// the wait is over. Bad usage and socket errors leave as a thrown Failure, while an answer that
// fails a check is only noted on stderr and the wait goes on.
int RunDiscover(int argc, char** argv) {
  const Args args(argc, argv, {"to", "timeout"}, {"broadcast", "json"});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    std::fputs(kExitStatusPointer, stdout);
    return kExitOk;
  }
  if (!args.positional().empty()) {
    throw Failure{kExitUsage, "discover takes no argument '" + args.positional()[0] + "'"};
  }
  const bool broadcast = args.Has("broadcast");
  if (broadcast && args.Has("to")) throw Failure{kExitUsage, "use either --to or --broadcast"};
  std::string target = broadcast ? kBroadcastAddress : args.Get("to", "127.0.0.1");
  // No name is looked up here, so this one name is replaced before the address check, which wants
  // A.B.C.D.
  if (target == "localhost") target = "127.0.0.1";
  if (!IsIpv4(target)) {
    throw Failure{kExitUsage, "bad address '" + target + "': expected A.B.C.D, e.g. 127.0.0.1"};
  }
  // The upper bound also keeps the remaining time small enough for the cast to int in the receive
  // call.
  const long long timeout = args.GetInt("timeout", kDefaultTimeoutMs, 1, kMaxTimeoutMs);

  UdpSocket socket;
  std::string error;
  if (!socket.Open(broadcast, &error)) throw Failure{kExitUnreachable, error};
  // A fresh random probe per run, so an answer to someone else's probe is told apart.
  std::random_device random;
  const uint32_t probe = static_cast<uint32_t>(random());
  // The expected echo is the sum of the probe's two 16-bit halves with the carry dropped. For the
  // probe 0x1234F000, 0xF000 + 0x1234 is 0x10234, so the echo must be 0x0234.
  const uint16_t echo = static_cast<uint16_t>((probe & 0xFFFF) + (probe >> 16));
  const std::string probe_bytes = EncodeI32(static_cast<int32_t>(probe));
  // Taken before the send, so the round trip of every answer counts from the same moment and
  // includes the send itself.
  const auto sent = Clock::now();
  if (!socket.SendTo(target, RPCWIRE_DISCOVERY_PORT, probe_bytes.data(), probe_bytes.size(),
                     &error)) {
    throw Failure{kExitUnreachable, "cannot send the probe to " + target + ": " + error};
  }

  std::vector<Found> found;
  const auto deadline = DeadlineIn(timeout);
  // Bounded by the deadline; a single target is done at its first good answer.
  while (Clock::now() < deadline && (broadcast || found.empty())) {
    // The cast cuts to whole milliseconds, so with 0.4 ms left this is 0. The receive call adds 1
    // so that the last fraction is waited out and does not become a run of zero-length waits.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The spare byte lets a datagram longer than a reply show up as too long. With an exact buffer
    // it could be cut to the right size and pass the size check.
    unsigned char reply[kReplySize + 1];
    std::string from;
    const int n = socket.RecvFrom(reply, sizeof reply, static_cast<int>(left) + 1, &from);
    if (n < 0) throw Failure{kExitUnreachable, "receiving discovery answers failed"};
    // Goes back to the loop's test, which decides by the deadline whether to wait again.
    if (n == 0) continue;
    const double rtt = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (static_cast<size_t>(n) != kReplySize) {
      std::fprintf(stderr, "rpcwire: ignored a %d-byte answer from %s\n", n, from.c_str());
      continue;
    }
    // Fields are found by their offsets in ProxyInfo, so its layout is the wire format here, and a
    // change to the struct changes what is read.
    if (Load16(reply + offsetof(ProxyInfo, timeout)) != echo) {
      std::fprintf(stderr, "rpcwire: ignored an answer from %s with a wrong echo\n", from.c_str());
      continue;
    }
    std::string address = Field(reply + offsetof(ProxyInfo, ip), RPCWIRE_IP_SIZE);
    if (address == "0.0.0.0") address = from;
    // Each accepted datagram adds a row in order of arrival, and rows are not merged.
    found.push_back({Field(reply + offsetof(ProxyInfo, desc), RPCWIRE_DESC_SIZE), address,
                     Load16(reply + offsetof(ProxyInfo, port)), rtt});
  }
  // Tested before the output format is chosen, so with --json too an empty search prints no object
  // and reports failure.
  if (found.empty()) {
    return Fail(kExitFailed,
                "no proxy answered at " + target + " within " + std::to_string(timeout) + " ms");
  }
  if (args.Has("json")) {
    for (const auto& f : found) {
      // The format has no quotes around the two texts, so JsonString must return them with their
      // quotes as well as escaped.
      std::printf("{\"desc\":%s,\"address\":%s,\"port\":%u,\"rtt_ms\":%.3f}\n",
                  JsonString(f.desc).c_str(), JsonString(f.address).c_str(), f.port, f.rtt_ms);
    }
    return kExitOk;
  }
  std::printf("%-32s %-15s %5s %9s\n", "DESCRIPTION", "ADDRESS", "PORT", "RTT(ms)");
  for (const auto& f : found) {
    std::printf("%-32s %-15s %5u %9.2f\n", f.desc.c_str(), f.address.c_str(), f.port, f.rtt_ms);
  }
  return kExitOk;
}

}  // namespace rpcwire_cli
