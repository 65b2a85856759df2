// The proxy under load: runs the proxy service with a registered echo function and a "stats"
// function that reports the proxy's threads and resident memory to the peer driver.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "rpcwire.h"
#include "rpcwire_proxy.h"

namespace {

std::atomic<long> g_baseline_rss_kb{0};
std::atomic<long> g_max_threads{0};

int Echo(CNetFun* rec) {
  thread_local std::vector<uint8_t> buf;
  const int n = rpcwire_get_cur_param_size(rec);
  if (static_cast<size_t>(n) > buf.size()) buf.resize(static_cast<size_t>(n));
  if (n > 0 && rpcwire_pop_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                 nullptr, 0) != 0) {
    return ERR_FAILED;
  }
  return rpcwire_push_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
}

// Four int64 figures: resident memory before any peer and now (KiB), most threads seen, threads
// now.
int Stats(CNetFun* rec) {
  const int64_t v[4] = {g_baseline_rss_kb.load(), bench::ProcStatus("VmRSS"), g_max_threads.load(),
                        bench::ProcStatus("Threads")};
  return rpcwire_push_param(rec, v, sizeof v, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  const std::string ini = "/tmp/rpcwire_bench_proxy_" + std::to_string(getpid()) + ".ini";
  FILE* f = std::fopen(ini.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "[proxy]\nport = %s\nip = 127.0.0.1\n", argv[1]);
  std::fclose(f);
  setenv("KVSTORE_FILE", ini.c_str(), 1);
  if (proxy_init() != 0) {
    std::fprintf(stderr, "proxy_init failed (is another proxy running on UDP 30001?)\n");
    return 1;
  }
  proxy_regist_fun("echo", Echo);
  proxy_regist_fun("stats", Stats);
  g_baseline_rss_kb = bench::ProcStatus("VmRSS");
  // Samples the thread count for the peak; bounded by the process's own lifetime limit below.
  std::thread([] {
    for (int i = 0; i < 900 * 50; ++i) {
      const long t = bench::ProcStatus("Threads");
      if (t > g_max_threads) g_max_threads = t;
      usleep(20 * 1000);
    }
  }).detach();
  bench::AnnounceReady();
  bench::WaitForStop(900, [&] { unlink(ini.c_str()); });
}
