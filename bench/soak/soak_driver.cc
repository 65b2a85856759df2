// The soak test's two processes: "proxy" runs the proxy service with test handlers until killed;
// "load" drives it with mixed traffic for a number of seconds and prints what failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rpcwire.h"
#include "rpcwire_proxy.h"

namespace {

// Runs in one of two roles picked by the first argument. The proxy role registers two handlers and
// sleeps until it is killed; the load role starts peer threads that call those handlers over
// short-lived channels, plus one UDP prober, all sharing one deadline. The threads report only
// through these atomic counters, which RunLoad prints after joining them. Only a failed echo or
// back call in a peer's main loop turns the load's exit code to 1; messages and probes are just
// counted.
std::atomic<long> g_calls{0}, g_failed{0}, g_messages{0}, g_probes{0}, g_peers{0};

// Pops every parameter into `out`.
std::vector<std::string> PopAll(CNetFun* rec) {
  std::vector<std::string> out;
  while (rpcwire_get_param_count(rec) > 0) {
    std::string p(static_cast<size_t>(rpcwire_get_cur_param_size(rec)), '\0');
    char dummy;
    // An empty parameter has no bytes to point at, so it is popped into a one-byte dummy. It still
    // adds an empty string to out, which keeps one string per parameter.
    rpcwire_pop_param(rec, p.empty() ? &dummy : &p[0], p.empty() ? 1 : static_cast<int>(p.size()),
                      nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    out.push_back(p);
  }
  return out;
}

int Echo(CNetFun* rec) {
  // PopAll finishes before the first push, so the record holds only the reply and the loop never
  // pops what it has just pushed.
  for (const std::string& p : PopAll(rec))
    rpcwire_push_param(rec, p.data(), static_cast<int>(p.size()), nullptr, 0, nullptr, 0, nullptr,
                       0, nullptr, 0, nullptr, 0);
  return 0;
}

// Calls the peer's own "echo" back on the channel it came from: traffic in the other direction.
int Back(CNetFun* rec) {
  std::vector<std::string> params = PopAll(rec);
  // The conditional yields a temporary, either empty or a copy of the first parameter, and the
  // reference keeps it alive to the end of the function.
  const std::string& p = params.empty() ? std::string() : params[0];
  // The peer is still waiting for its own "back" call here, so this nested call completes only if
  // the peer can serve a request in the meantime.
  CNetFun* back = rpc_wire(get_rpcwire(rec), "echo", p.data(), static_cast<int>(p.size()), nullptr,
                           0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (back == nullptr) return 1;
  std::vector<std::string> got = PopAll(back);
  free_rpcwire(back);
  return got.size() == 1 && got[0] == p ? 0 : 2;
}

int PeerServe(CNetFun* rec, const char* name, void*) {
  if (std::strcmp(name, "send_messages") == 0) {
    PopAll(rec);
    g_messages.fetch_add(1);
    int32_t one = 1;
    rpcwire_push_param(rec, &one, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    return 0;
  }
  // Any name other than "send_messages" is echoed, which is what the nested call made by Back
  // relies on.
  return Echo(rec);
}

bool Call(CNetSocket* ch, const char* name, const std::string& payload) {
  CNetFun* rec = rpc_wire(ch, name, payload.data(), static_cast<int>(payload.size()), nullptr, 0,
                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rec == nullptr) return false;
  std::vector<std::string> got = PopAll(rec);
  free_rpcwire(rec);
  // Only an echo has its content compared; for other names, getting a record back counts as
  // success. The strings in got are copies, so freeing the record first does no harm.
  if (std::strcmp(name, "echo") == 0) return got.size() == 1 && got[0] == payload;
  return true;
}

int RunProxy() {
  if (proxy_init() != 0) return 1;
  proxy_regist_fun("echo", Echo);
  proxy_regist_fun("back", Back);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// One peer thread: channels that live for a few dozen calls each, calls of every size both
// ways, message subscriptions and sends.
void Peer(uint16_t port, int id, std::chrono::steady_clock::time_point end) {
  const size_t sizes[] = {0, 1, 100, 4096, 65536, 1 << 20, 4 << 20};
  // The seed depends on the id alone, so a peer draws the same sequence of sizes and names in
  // every run, and the clock only decides where it stops.
  unsigned seed = static_cast<unsigned>(id) * 2654435761u;
  while (std::chrono::steady_clock::now() < end) {
    CNetSocket* ch = create_rpcwire("127.0.0.1", port, 1, -1);
    if (ch == nullptr) continue;
    regist_rpcwire_fun(ch, PeerServe, nullptr);
    // Waits about 2 s at most (200 sleeps of 10 ms) and then goes on either way, so g_peers also
    // counts sessions whose channel never connected.
    for (int i = 0; i < 200 && rpcwire_is_connected(ch) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_peers.fetch_add(1);
    // Ids 0, 4, 8 and so on subscribe: with 10 peers that makes 3 subscribers.
    const bool subscriber = id % 4 == 0;
    if (subscriber) Call(ch, "regist_message", "");
    for (int i = 0; i < 40 && std::chrono::steady_clock::now() < end; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The higher bits are used because the lowest bits of such a generator repeat after very few
      // steps.
      const size_t n = sizes[(seed >> 16) % (sizeof sizes / sizeof sizes[0])];
      const std::string payload(n, static_cast<char>('a' + i % 26));
      const char* name = (seed >> 8) % 3 == 0 ? "back" : "echo";
      g_calls.fetch_add(1);
      if (!Call(ch, name, payload)) g_failed.fetch_add(1);
      // True for i = 5, 15, 25 and 35, so a full session sends four messages. The extra byte
      // carries the terminating zero: "soak message 5" goes out as 15 bytes.
      if (i % 10 == 5) {
        const std::string text = "soak message " + std::to_string(i);
        int32_t value = i;
        CNetFun* rec =
            rpc_wire(ch, "send_messages", text.c_str(), static_cast<int>(text.size()) + 1, &value,
                     4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        if (rec != nullptr) free_rpcwire(rec);
      }
    }
    if (subscriber) Call(ch, "unregist_message", "");
    release_rpcwire(ch);
  }
}

void Prober(std::chrono::steady_clock::time_point end) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(30001);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 200 ms receive timeout keeps a lost reply from blocking the thread past the deadline; such
  // a probe is simply not counted.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (std::chrono::steady_clock::now() < end) {
    const uint8_t probe[4] = {1, 2, 3, 4};
    sendto(fd, probe, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t reply[64];
    if (recv(fd, reply, sizeof reply, 0) == 52) g_probes.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
}

int RunLoad(uint16_t port, int seconds, int peers) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < peers; ++i) threads.emplace_back(Peer, port, i, end);
  threads.emplace_back(Prober, end);
  for (std::thread& t : threads) t.join();
  std::printf(
      "load: %ld calls, %ld failed, %ld peer sessions, %ld messages delivered, %ld probes "
      "answered\n",
      g_calls.load(), g_failed.load(), g_peers.load(), g_messages.load(), g_probes.load());
  return g_failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "proxy") == 0) return RunProxy();
  // For example, "load 9000 60 8" runs 8 peers and the prober, 9 threads in all, against port 9000
  // for 60 seconds.
  if (argc >= 5 && std::strcmp(argv[1], "load") == 0)
    return RunLoad(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                   std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s proxy | load PORT SECONDS PEERS\n", argv[0]);
  return 2;
}
