// The proxy case: N peers, each a thread with its own channel, connect to the proxy together and
// call its echo function in a loop; prints "RESULT proxy proxyN name value" lines.
//
//   proxy_driver --peers N --bin DIR [--quick] [--journal-level L]
// The proxy sends its traces to the journal; L (default 2: errors and warnings) is its
// JOURNAL_LEVEL, and the lines go to a scratch file that is removed afterwards.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "rpcwire.h"

namespace {

std::string g_case;

void Report(const char* name, double value) {
  std::printf("RESULT proxy %s %s %.6g\n", g_case.c_str(), name, value);
  std::fflush(stdout);
}

bool Echo(CNetSocket* c) {
  uint8_t in[16] = {1, 2, 3}, out[16];
  CNetFun* r =
      rpc_wire(c, "echo", in, 16, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r == nullptr) return false;
  const bool ok = rpcwire_pop_param(r, out, 16, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                    nullptr, 0) == 0;
  free_rpcwire(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int peers = 1;
  std::string bin = ".";
  bool quick = false;
  std::string level = "2";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--peers" && i + 1 < argc)
      peers = std::atoi(argv[++i]);
    else if (a == "--bin" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--quick")
      quick = true;
    else if (a == "--journal-level" && i + 1 < argc)
      level = argv[++i];
  }
  g_case = "proxy" + std::to_string(peers) + (level == "2" ? "" : "_trace" + level);
  const std::string journal = "/tmp/rpcwire_bench_journal_" + std::to_string(getpid()) + ".log";
  setenv("JOURNAL_LEVEL", level.c_str(), 1);
  setenv("JOURNAL_FILE", journal.c_str(), 1);
  const double seconds = quick ? 1.0 : 3.0;
  const int connect_limit_s = 60;

  bench::ChildServer server;
  const int port = bench::FreePort();
  if (!server.Start(bin + "/bench_server_proxy", port)) {
    std::fprintf(stderr, "proxy server did not start\n");
    return 4;
  }

  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> total{0};
  std::vector<double> first_ms(static_cast<size_t>(peers), -1);
  std::vector<CNetSocket*> channels(static_cast<size_t>(peers), nullptr);
  bench::Clock::time_point start;
  std::vector<std::thread> threads;
  for (int i = 0; i < peers; ++i) {
    threads.emplace_back([&, i] {
      const auto t0 = bench::Clock::now();
      CNetSocket* c = create_rpcwire("127.0.0.1", static_cast<uint16_t>(port), 1, -1);
      channels[static_cast<size_t>(i)] = c;
      bool served = false;
      // A call made before the proxy has accepted the peer waits in the socket, so the first
      // call that returns marks the first served call. Bounded by connect_limit_s.
      while (c != nullptr && !served && bench::SecondsSince(t0) < connect_limit_s) {
        if (rpcwire_is_connected(c)) served = Echo(c);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (served)
        first_ms[static_cast<size_t>(i)] = bench::SecondsSince(t0) * 1000.0;
      else
        failed = true;
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(connect_limit_s + 30), [&] { return go; });
      }
      uint64_t n = 0;
      while (served && !failed && bench::SecondsSince(start) < seconds) {
        if (!Echo(c)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(connect_limit_s + 10), [&] { return ready == peers; });
    start = bench::Clock::now();
    go = true;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  const double elapsed = bench::SecondsSince(start);
  bool ok = !failed;
  if (ok) {
    Report("calls_per_s", static_cast<double>(total.load()) / elapsed);
    std::vector<double> f = first_ms;
    std::sort(f.begin(), f.end());
    Report("connect_first_call_ms_median", f[f.size() / 2]);
    Report("connect_first_call_ms_max", f.back());
    CNetFun* r = rpc_wire(channels[0], "stats", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                          nullptr, 0, nullptr, 0);
    int64_t v[4] = {};
    if (r != nullptr && rpcwire_pop_param(r, v, sizeof v, nullptr, 0, nullptr, 0, nullptr, 0,
                                          nullptr, 0, nullptr, 0) == 0) {
      Report("proxy_threads_max", static_cast<double>(v[2]));
      Report("proxy_threads_now", static_cast<double>(v[3]));
      Report("proxy_rss_kb", static_cast<double>(v[1]));
      Report("proxy_rss_per_peer_kb", static_cast<double>(v[1] - v[0]) / peers);
    }
    if (r != nullptr) free_rpcwire(r);
  }
  Report("peers_maxrss_kb", static_cast<double>(bench::MaxRssKb()));
  server.Stop(Report);
  unlink(journal.c_str());
  if (!ok) std::fprintf(stderr, "proxy case with %d peers failed\n", peers);
  _exit(ok ? 0 : 1);
}
