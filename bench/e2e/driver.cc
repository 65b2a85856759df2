// The end-to-end client driver: starts one system's echo server, runs one case against it through
// that system's transport module, and prints the figures as "RESULT system case name value" lines.
//
//   e2e_driver --system NAME --case CASE --bin DIR [--quick]
//   CASE: latency | tput1 | tput8 | tput64 | bulk1m | bulk64m
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "common.h"
#include "transport.h"

namespace {

// Set once from the command line in main before anything is reported. The name also selects the
// module and the server executable to load.
std::string g_system;
std::string g_case;

// Also handed to the transport and to ChildServer::Stop as their callback, so their figures come
// out under the same prefix. Flushing each line keeps the figures printed so far if the run is cut
// short.
void Report(const char* name, double value) {
  std::printf("RESULT %s %s %s %.6g\n", g_system.c_str(), g_case.c_str(), name, value);
  std::fflush(stdout);
}

// Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, all 256 values occur
// before the sequence repeats, so an echo shifted by a few bytes does not compare equal.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// Sorts its own copy and takes the element at floor(q * n), without interpolation: with 8 samples,
// q = 0.5 gives index 4, the fifth smallest. The cap at n - 1 keeps q = 1 in range.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// Context switches of this process so far, voluntary and involuntary, all threads.
long CtxSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Processor time of this process so far, user and system, all threads.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of the server process so far, from /proc (all its threads, ended ones too).
int g_server_pid = -1;
// Returns 0 while no pid is set and when the entry cannot be read or parsed. Callers use the
// difference of two readings.
double ServerCpuSeconds() {
  if (g_server_pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", g_server_pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char text[1024] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');  // the command name may hold spaces
  if (p == nullptr) return 0;
  // p + 2 steps over the parenthesis and the space to the state letter. Starred conversions are
  // not counted in sscanf's result, so success is exactly 2.
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state, then 10 numbers, then utime and stime (fields 14 and 15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2)
    return 0;
  // The kernel counts in clock ticks, which limits the resolution: at 100 ticks a second one tick
  // is 10 ms, or 0.5 us per call over 20,000 calls.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sequential 16-byte echoes from one caller: the round trip of a small call.
bool RunLatency(bench::Transport* t, bool quick) {
  const int warmup = quick ? 500 : 2000;
  const int calls = quick ? 5000 : 20000;
  const auto in = Pattern(16);
  std::vector<uint8_t> out(16);
  // The start of the warm-up, which ends after 10 s even if its call count was not reached.
  const auto limit = bench::Clock::now();
  for (int i = 0; i < warmup && bench::SecondsSince(limit) < 10; ++i) {
    if (!t->Call(0, in.data(), 16, out.data())) return false;
  }
  // The bytes are compared once, on the last warm-up reply, so that the timed loop holds no
  // comparison.
  if (std::memcmp(in.data(), out.data(), 16) != 0) return false;
  uint64_t server_before = 0, server_after = 0;
  // Asked before the client's own counters are read, so that this query does not enter the
  // client's figures.
  const bool server_counts = t->ServerAllocs(&server_before);
  std::vector<double> us;
  // Reserved before the heap snapshot: a vector growing inside the loop would be counted as
  // allocations of the calls.
  us.reserve(static_cast<size_t>(calls));
  const bench::HeapCount h0 = bench::HeapNow();
  const double cpu0 = CpuSeconds(), server_cpu0 = ServerCpuSeconds();
  const auto t0 = bench::Clock::now();
  // May stop early at 30 s, so the per-call figures divide by us.size(), not by calls.
  for (int i = 0; i < calls && bench::SecondsSince(t0) < 30; ++i) {
    const auto c0 = bench::Clock::now();
    if (!t->Call(0, in.data(), 16, out.data())) return false;
    us.push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - c0).count());
  }
  // Taken before any reporting, because Percentile copies the vector and would add allocations.
  const bench::HeapCount h1 = bench::HeapNow();
  Report("client_cpu_us_per_call", (CpuSeconds() - cpu0) * 1e6 / us.size());
  Report("server_cpu_us_per_call", (ServerCpuSeconds() - server_cpu0) * 1e6 / us.size());
  Report("p50_us", Percentile(us, 0.50));
  Report("p99_us", Percentile(us, 0.99));
  Report("calls", static_cast<double>(us.size()));
  Report("client_allocs_per_call", static_cast<double>(h1.allocs - h0.allocs) / us.size());
  if (server_counts && t->ServerAllocs(&server_after)) {
    Report("server_allocs_per_call", static_cast<double>(server_after - server_before) / us.size());
  }
  return true;
}

// `threads` callers on one shared connection for a fixed time: calls per second.
bool RunThroughput(bench::Transport* t, int threads, bool quick) {
  const double seconds = quick ? 1.0 : 3.0;
  const auto in = Pattern(16);
  std::mutex mu;
  std::condition_variable cv;
  int warmed = 0;
  bool go = false;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> total{0};
  // Written under mu before go is set; a caller that sees go under the same lock reads the
  // finished value.
  bench::Clock::time_point start;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      std::vector<uint8_t> out(16);
      const auto w0 = bench::Clock::now();
      for (int k = 0; k < 200 && bench::SecondsSince(w0) < 5; ++k) {
        // A failed warm-up call does not end the thread: it must still count itself as warmed, or
        // the main thread would wait out its 30 s.
        if (!t->Call(i, in.data(), 16, out.data())) failed = true;
      }
      {
        std::unique_lock<std::mutex> lock(mu);
        ++warmed;
        cv.notify_all();
        // Bounded: the main thread releases everyone once all have warmed up, or fails.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
      }
      // Counted locally and added to total once, so that callers do not contend for a shared
      // counter on every call.
      uint64_t n = 0;
      // The time is checked before a call, so one in flight at the end still finishes and counts;
      // elapsed, taken after the joins, covers it.
      while (!failed && bench::SecondsSince(start) < seconds) {
        if (!t->Call(i, in.data(), 16, out.data())) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  uint64_t server_before = 0, server_after = 0;
  bool server_counts = false;
  bench::HeapCount h0{};
  long cs0 = 0;
  double cpu0 = 0, server_cpu0 = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return warmed == threads; });
    // The baselines are read with mu held, so callers waiting on cv cannot start their measured
    // calls until all of them are taken.
    server_counts = t->ServerAllocs(&server_before);
    h0 = bench::HeapNow();
    cs0 = CtxSwitches();
    cpu0 = CpuSeconds();
    server_cpu0 = ServerCpuSeconds();
    start = bench::Clock::now();
    go = true;
    cv.notify_all();
  }
  for (auto& th : pool) th.join();
  const double elapsed = bench::SecondsSince(start);
  const bench::HeapCount h1 = bench::HeapNow();
  // Checked only after the joins, since the threads use this function's locals.
  if (failed) return false;
  Report("calls_per_s", static_cast<double>(total.load()) / elapsed);
  Report("calls", static_cast<double>(total.load()));
  Report("client_ctxsw_per_call", static_cast<double>(CtxSwitches() - cs0) / total.load());
  Report("client_cpu_us_per_call", (CpuSeconds() - cpu0) * 1e6 / total.load());
  Report("server_cpu_us_per_call", (ServerCpuSeconds() - server_cpu0) * 1e6 / total.load());
  Report("client_allocs_per_call", static_cast<double>(h1.allocs - h0.allocs) / total.load());
  if (server_counts && t->ServerAllocs(&server_after)) {
    Report("server_allocs_per_call",
           static_cast<double>(server_after - server_before) / total.load());
  }
  return true;
}

// Large echoes from one caller: round trip and payload bytes per second.
bool RunBulk(bench::Transport* t, size_t size, bool quick) {
  // Sizes above 8 MiB get few calls: 64 MiB runs at most 8 (2 when quick), 1 MiB at most 50 (10
  // when quick).
  const int max_calls = size > (8u << 20) ? (quick ? 2 : 8) : (quick ? 10 : 50);
  const double max_s = quick ? 1.5 : 5.0;
  const auto in = Pattern(size);
  std::vector<uint8_t> out(size);
  // Untimed: it warms the path and supplies the reply whose content is checked.
  if (!t->Call(0, in.data(), size, out.data())) return false;
  if (std::memcmp(in.data(), out.data(), size) != 0) {
    std::fprintf(stderr, "echo differs\n");
    return false;
  }
  std::vector<double> ms;
  const auto t0 = bench::Clock::now();
  // The first call ignores the time limit, so there is at least one sample. With a 5 s limit and 2
  // s echoes, calls start at 0, 2 and 4 s: three samples.
  for (int i = 0; i < max_calls && (i == 0 || bench::SecondsSince(t0) < max_s); ++i) {
    const auto c0 = bench::Clock::now();
    if (!t->Call(0, in.data(), size, out.data())) return false;
    ms.push_back(std::chrono::duration<double, std::milli>(bench::Clock::now() - c0).count());
  }
  const double rtt = Percentile(ms, 0.5);
  Report("rtt_ms", rtt);
  // The payload crosses once each way within the round trip.
  Report("mb_s", 2.0 * static_cast<double>(size) / (rtt / 1000.0) / 1e6);
  return true;
}

}  // namespace

// Exit status: 1 when the case failed, 2 for bad usage, 3 when the module cannot be loaded, 4 when
// the server did not start.
int main(int argc, char** argv) {
  std::string bin = ".";
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--system" && i + 1 < argc)
      g_system = argv[++i];
    else if (a == "--case" && i + 1 < argc)
      g_case = argv[++i];
    else if (a == "--bin" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--quick")
      quick = true;
  }
  if (g_system.empty() || g_case.empty()) {
    std::fprintf(stderr, "usage: %s --system NAME --case CASE --bin DIR [--quick]\n", argv[0]);
    return 2;
  }
  const std::string module = bin + "/bench_tp_" + g_system + ".so";
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of a measurement;
  // RTLD_LOCAL keeps the module's symbols from being used to resolve later loads.
  void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", module.c_str(), dlerror());
    return 3;
  }
  auto make = reinterpret_cast<bench::Transport* (*)()>(dlsym(lib, "bench_make_transport"));
  if (make == nullptr) return 3;

  int threads = 1;
  if (g_case == "tput8") threads = 8;
  if (g_case == "tput64") threads = 64;

  bench::ChildServer server;
  const int port = bench::FreePort();
  if (!server.Start(bin + "/bench_server_" + g_system, port)) {
    std::fprintf(stderr, "%s server did not start\n", g_system.c_str());
    // Leaving here runs ChildServer's destructor, which kills a process that started but never
    // announced itself.
    return 4;
  }
  // Needed before the case runs, or ServerCpuSeconds would return 0.
  g_server_pid = server.Pid();
  std::unique_ptr<bench::Transport> t(make());
  bool ok = t->Open(port, threads, Report);
  if (ok) {
    if (g_case == "latency")
      ok = RunLatency(t.get(), quick);
    else if (g_case == "tput1" || g_case == "tput8" || g_case == "tput64")
      ok = RunThroughput(t.get(), threads, quick);
    else if (g_case == "bulk1m")
      ok = RunBulk(t.get(), 1u << 20, quick);
    else if (g_case == "bulk64m")
      ok = RunBulk(t.get(), 64u << 20, quick);
    else
      ok = false;
  }
  if (ok) t->AfterCase(Report);
  // A high-water mark of the whole process, so it includes the driver's own payload buffers.
  Report("client_maxrss_kb", static_cast<double>(bench::MaxRssKb()));
  std::printf("SHARING %s %s\n", g_system.c_str(), t->Sharing(threads).c_str());
  // Runs after a failed case too, so the server is stopped and its figures are still passed on.
  server.Stop(Report);
  std::fflush(stdout);
  if (!ok) std::fprintf(stderr, "%s %s failed\n", g_system.c_str(), g_case.c_str());
  // The transports' own teardown (library threads, sockets) is not part of any case.
  _exit(ok ? 0 : 1);
}
