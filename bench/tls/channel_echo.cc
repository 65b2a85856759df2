// The reference of the TLS prototype: 16-byte and 64 MiB echoes over a plain rpcwire channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rpcwire.h"
#include "tls_bench.h"

namespace tlsbench {

// Measures a real rpcwire channel whose listener and client live in the same process. RunChannel
// creates the listener with its echo handler, then the client, and times the connection, a run of
// small calls and a few large ones into one Result. A failed setup step or call ends the whole
// process with status 1, so a caller never sees a half-filled Result.
void Die(const char* what) {
  std::fprintf(stderr, "tls_echo: %s\n", what);
  std::exit(1);
}

namespace {

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, which lets the kernel choose one; getsockname then writes the choice back
  // into the same structure.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Die("free port");
  ::close(fd);
  return ntohs(a.sin_port);
}
int ServeEcho(CNetFun* rec, const char*, void*) {
  // Grows to the largest parameter seen and is then kept per thread, so later calls on that thread
  // need no allocation here.
  thread_local std::vector<uint8_t> buf;
  const int n = rpcwire_get_cur_param_size(rec);
  if (static_cast<size_t>(n) > buf.size()) buf.resize(static_cast<size_t>(n));
  if (n > 0 && rpcwire_pop_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                 nullptr, 0) != 0)
    return ERR_FAILED;
  return rpcwire_push_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
}

}  // namespace

// The same calls through rpc_wire; over TLS ("tls:" channels) when `tls_dir` holds the settings
// files of the listener (listener.ini) and of the client (client.ini).
Result RunChannel(const char* tls_dir) {
  const uint16_t port = FreePort();
  const std::string dir = tls_dir != nullptr ? tls_dir : "";
  // The environment is shared by both sides, so the variable is set just before each side's create
  // call and switched to the client's file only once the listener exists.
  if (tls_dir != nullptr) ::setenv("KVSTORE_FILE", (dir + "/listener.ini").c_str(), 1);
  const char* address = tls_dir != nullptr ? "tls:127.0.0.1" : "127.0.0.1";
  CNetSocket* server = create_rpcwire(address, port, 0, -1);
  if (server == nullptr) Die("channel listener");
  regist_rpcwire_fun(server, ServeEcho, nullptr);
  if (tls_dir != nullptr) ::setenv("KVSTORE_FILE", (dir + "/client.ini").c_str(), 1);
  const auto connect_start = Clock::now();
  CNetSocket* client = create_rpcwire(address, port, 1, -1);
  if (client == nullptr) Die("channel client");
  // Polled finely: the figure is the connection and handshake as a caller sees them.
  for (int i = 0; i < 200000 && rpcwire_is_connected(client) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(25));
  // The loop gives up after 200,000 sleeps of 25 µs, at least 5 s; this second look tells a
  // timeout from a connection.
  if (rpcwire_is_connected(client) != 1) Die("channel connect");
  Result r;
  r.handshake_ms = Us(Clock::now() - connect_start) / 1000;
  if (tls_dir != nullptr) r.cipher = "channel's TLS";
  // Both buffers are sized once for the large echo; a small call uses just their first 16 bytes.
  std::vector<uint8_t> in(kLarge, 0x5A), out(kLarge);
  auto call = [&](size_t n) {
    CNetFun* rec = rpc_wire(client, "echo", in.data(), static_cast<int>(n), nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, 0, nullptr, 0);
    if (rec == nullptr) Die("channel call: no reply");
    const int popped = rpcwire_pop_param(rec, out.data(), static_cast<int>(n), nullptr, 0, nullptr,
                                         0, nullptr, 0, nullptr, 0, nullptr, 0);
    if (popped != 0) {
      std::fprintf(stderr, "tls_echo: pop %d, result %d, params %d\n", popped,
                   rpcwire_get_param_count(rec), rpcwire_get_param_size(rec));
      Die("channel call");
    }
    // Freeing the reply record is part of the timed call.
    free_rpcwire(rec);
  };
  std::vector<double> times;
  double cpu0 = 0;
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto s = Clock::now();
    call(kSmall);
    if (i >= kWarmup) times.push_back(Us(Clock::now() - s));
    // Taken after the last warm-up call, so the processor time covers exactly the kCalls timed
    // calls it is divided by.
    if (i + 1 == kWarmup) cpu0 = CpuUs();
  }
  r.cpu_us_per_call = (CpuUs() - cpu0) / kCalls;
  std::sort(times.begin(), times.end());
  r.p50_us = times[times.size() / 2];
  // With 20,000 samples this is index 19,800; multiplying before dividing keeps the integer
  // arithmetic from rounding the fraction to 0.
  r.p99_us = times[times.size() * 99 / 100];
  std::vector<double> rtts;
  double cpu1 = 0;
  for (int i = 0; i < kLargeRounds + 1; ++i) {
    // Round 0 is the warm-up, so the processor time starts just before round 1.
    if (i == 1) cpu1 = CpuUs();
    const auto s = Clock::now();
    call(kLarge);
    if (i > 0) rtts.push_back(Us(Clock::now() - s) / 1000);
  }
  // Microseconds become milliseconds, spread over 5 x 64 = 320 MiB echoed.
  r.cpu_ms_per_mib = (CpuUs() - cpu1) / 1000 / (kLargeRounds * (kLarge >> 20));
  std::sort(rtts.begin(), rtts.end());
  r.rtt64_ms = rtts[rtts.size() / 2];
  // MB here means a million bytes: a 100 ms round trip gives 2 x 67,108,864 / 0.1 / 1e6, about
  // 1342 MB/s.
  r.mb_per_s = 2.0 * kLarge / (r.rtt64_ms / 1000) / 1e6;
  release_rpcwire(client);
  release_rpcwire(server);
  return r;
}

}  // namespace tlsbench
