// The same echo through the C interface and through the C++ interface (include/rpcwire.hpp), in
// one process on 127.0.0.1: time per call and heap allocations per call, both sides counted.
//
//   cpp_vs_c [calls per round, default 20000] [rounds, default 5]
//
// Each call carries the fixed-size parameters a program typically has at hand (an int32 and a
// 64-byte block) and the server echoes them back. The rounds alternate C and C++, so that a drift
// of the machine's load touches both alike; the ratio is that of the two medians of this run.
// Exits 1 when the C++ calls allocate more per call than the C calls, 2 when a call fails. A few
// allocations in a whole round are the process's own (a pool thread started, a trace line), not
// the calls': more than one per 1,000 calls beyond the C calls' count as the calls'.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc_count.h"
#include "rpcwire.hpp"

namespace {

using Block = std::array<char, 64>;

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The C server: pop both parameters into fixed buffers, push them back.
int CEcho(CNetFun* rec, const char*, void*) {
  int32_t n = 0;
  Block b;
  if (rpcwire_pop_param(rec, &n, 4, b.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) !=
      0) {
    return ERR_FAILED;
  }
  return rpcwire_push_param(rec, &n, 4, b.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                            0);
}

// The C client's call: one-step rpc_wire, pop, free.
bool CCall(CNetSocket* ch, int32_t i, const Block& block) {
  CNetFun* rec =
      rpc_wire(ch, "echo", &i, 4, block.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rec == nullptr) return false;
  int32_t n = 0;
  Block b;
  const bool ok = rpcwire_pop_param(rec, &n, 4, b.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0,
                                    nullptr, 0) == 0 &&
                  n == i && b == block;
  free_rpcwire(rec);
  return ok;
}

// The C++ client's call: call, two typed pops, the record freed by its owner.
bool CppCall(const rpcwire::Channel& ch, int32_t i, const Block& block) {
  rpcwire::Result<rpcwire::CallRecord> r = ch.try_call("echo", i, block);
  if (!r) return false;
  const rpcwire::Result<int32_t> n = r->try_pop<int32_t>();
  const rpcwire::Result<Block> b = r->try_pop<Block>();
  return n && b && *n == i && *b == block;
}

struct Round {
  double us_per_call;
  double allocs_per_call;
};

template <class Call>
bool RunRound(int calls, Call&& call, Round* out) {
  const bench::HeapCount h0 = bench::HeapNow();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call(i)) return false;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const bench::HeapCount h1 = bench::HeapNow();
  out->us_per_call = std::chrono::duration<double, std::micro>(t1 - t0).count() / calls;
  out->allocs_per_call = static_cast<double>(h1.allocs - h0.allocs) / calls;
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (calls <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: cpp_vs_c [calls per round] [rounds]\n");
    return 2;
  }
  Block block;
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);

  // Two pairs of channels, so that neither interface's records are warmed by the other's calls.
  const uint16_t c_port = FreePort();
  CNetSocket* c_server = create_rpcwire("127.0.0.1", c_port, 0, -1);
  CNetSocket* c_client = create_rpcwire("127.0.0.1", c_port, 1, -1);
  regist_rpcwire_fun(c_server, CEcho, nullptr);

  const uint16_t cpp_port = FreePort();
  rpcwire::Channel cpp_server = rpcwire::Channel::listen("127.0.0.1", cpp_port);
  rpcwire::Channel cpp_client = rpcwire::Channel::connect("127.0.0.1", cpp_port);
  cpp_server.serve([](rpcwire::Request& in, rpcwire::Reply& out) {
    const int32_t n = in.pop<int32_t>();
    const Block b = in.pop<Block>();
    out.push(n, b);
  });

  const rpcwire::ChannelRef c_ref(c_client);
  if (!c_ref.wait_connected(std::chrono::seconds(10)) ||
      !cpp_client.wait_connected(std::chrono::seconds(10))) {
    std::fprintf(stderr, "cpp_vs_c: the channels did not connect\n");
    return 2;
  }

  // Warm-up: the records and the pool reach their steady state.
  Round warm;
  if (!RunRound(
          2000, [&](int i) { return CCall(c_client, i, block); }, &warm) ||
      !RunRound(
          2000, [&](int i) { return CppCall(cpp_client, i, block); }, &warm)) {
    std::fprintf(stderr, "cpp_vs_c: a warm-up call failed\n");
    return 2;
  }

  std::vector<double> c_us, cpp_us, c_allocs, cpp_allocs;
  for (int r = 0; r < rounds; ++r) {
    Round c{}, cpp{};
    if (!RunRound(
            calls, [&](int i) { return CCall(c_client, i, block); }, &c) ||
        !RunRound(
            calls, [&](int i) { return CppCall(cpp_client, i, block); }, &cpp)) {
      std::fprintf(stderr, "cpp_vs_c: a call failed in round %d\n", r);
      return 2;
    }
    std::printf("round %d: C %.2f us/call %.4f allocs/call | C++ %.2f us/call %.4f allocs/call\n",
                r, c.us_per_call, c.allocs_per_call, cpp.us_per_call, cpp.allocs_per_call);
    c_us.push_back(c.us_per_call);
    cpp_us.push_back(cpp.us_per_call);
    c_allocs.push_back(c.allocs_per_call);
    cpp_allocs.push_back(cpp.allocs_per_call);
  }
  const double c_med = Median(c_us), cpp_med = Median(cpp_us);
  const double c_alloc = *std::max_element(c_allocs.begin(), c_allocs.end());
  const double cpp_alloc = *std::max_element(cpp_allocs.begin(), cpp_allocs.end());
  std::printf("median: C %.2f us/call, C++ %.2f us/call, C++/C %.3f\n", c_med, cpp_med,
              cpp_med / c_med);
  std::printf("allocations per call (most of any round, client and server): C %.4f, C++ %.4f\n",
              c_alloc, cpp_alloc);

  release_rpcwire(c_client);
  release_rpcwire(c_server);
  if (cpp_alloc > c_alloc + 0.001) {
    std::printf("cpp_vs_c: the C++ calls allocate more than the C calls\n");
    return 1;
  }
  return 0;
}
