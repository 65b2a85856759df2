// The proxy case: N peers, each a thread of this process with its own channel, connect to a proxy
// process together, make a first echo call, wait idle, then all call the proxy's echo function in a
// loop. Prints "RESULT proxy proxyN name value" lines.
//
//   proxy_driver --peers N --bin DIR [--quick] [--journal-level L] [--seconds S] [--limit S]
//
// Every phase is bounded: a peer whose first call has not returned within the connect limit
// (--limit, default 30 s plus 6 ms a peer), or whose call has not returned 10 s after the calling
// phase ended, is counted as unanswered; the driver then prints "HUNG proxyN: K peers unanswered"
// with the figures it has, stops the proxy and leaves with status 3 instead of waiting for ever.
//
// The proxy's own figures are read from /proc/PID of the proxy process: threads (its task
// entries), resident memory and address space, before any peer and with every peer connected and
// idle; the per-peer figures are the growth divided by N.
//
// The proxy sends its traces to the journal; L (default 2: errors and warnings) is its
// JOURNAL_LEVEL, and the lines go to a scratch file that is removed afterwards.
#include <dirent.h>
#include <pthread.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "rpcwire.h"

namespace {

std::string g_case;

void Report(const char* name, double value) {
  std::printf("RESULT proxy %s %s %.10g\n", g_case.c_str(), name, value);
  std::fflush(stdout);
}

// ---- The proxy process's figures, from /proc. -----------------------------------------------

struct ProcFigures {
  long threads = -1, rss_kib = -1, vm_kib = -1;
};

long StatusField(const std::string& text, const char* key) {
  const std::string k = std::string("\n") + key + ":";
  const size_t at = ("\n" + text).find(k);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + k.size() - 1, nullptr, 10);
}

ProcFigures ReadProc(int pid) {
  ProcFigures f;
  const std::string base = "/proc/" + std::to_string(pid);
  if (FILE* in = std::fopen((base + "/status").c_str(), "r")) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    std::fclose(in);
    f.rss_kib = StatusField(text, "VmRSS");
    f.vm_kib = StatusField(text, "VmSize");
  }
  if (DIR* d = opendir((base + "/task").c_str())) {
    f.threads = 0;
    while (dirent* e = readdir(d)) f.threads += e->d_name[0] != '.';
    closedir(d);
  }
  return f;
}

// ---- Peers. ---------------------------------------------------------------------------------

enum State : int { kNotStarted, kConnecting, kFirstCall, kIdle, kCalling, kDone, kFailed };

struct Peer {
  std::atomic<int> state{kNotStarted};
  CNetSocket* channel = nullptr;
  double first_ms = -1;
  uint64_t calls = 0, errors = 0, wrong = 0;
  bool wrong_first = false;  // its first call was answered with other bytes
};

enum class Reply { kRight, kError, kWrong };

// One echo call with a payload of this peer's own: answered with the same bytes, answered with an
// error (or no record at all), or answered with other bytes.
Reply Echo(CNetSocket* c, uint32_t peer, uint32_t seq) {
  uint8_t in[16], out[16] = {};
  for (int i = 0; i < 4; ++i) {
    in[i] = static_cast<uint8_t>(peer >> (8 * i));
    in[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  }
  for (int i = 8; i < 16; ++i) in[i] = static_cast<uint8_t>(peer * 31 + seq * 7 + i);
  CNetFun* r =
      rpc_wire(c, "echo", in, 16, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r == nullptr) return Reply::kError;
  const int popped =
      rpcwire_pop_param(r, out, 16, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  free_rpcwire(r);
  if (popped != 0) return Reply::kError;
  return std::memcmp(in, out, 16) == 0 ? Reply::kRight : Reply::kWrong;
}

// A detached thread with a small stack: 10,000 peers at the default 8 MiB would reserve 80 GB.
// False when the system refuses another thread (the host's thread or process limit).
bool StartThread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete job;
  return rc == 0;
}

// Linux 6.17 and later give a process a futex hash of its own, sized by its processors rather
// than its threads (16 buckets here). With 10,000 peer threads each asleep on its reply, every
// wake-up in this process then walks a bucket of hundreds of sleepers under the bucket's spin lock,
// and the peers measure the kernel's futex table instead of the proxy: at 10,000 peers 1,600 calls
// per second, with 35 % of the driver's time in futex_wake. The driver asks for the system-wide
// table instead, as processes had it before. Older kernels know no such request and refuse it.
void UseSystemFutexHash() {
#if defined(__linux__)
  constexpr int kFutexHash = 78;  // PR_FUTEX_HASH, newer than most installed headers
  constexpr int kFutexHashSetSlots = 1;
  if (prctl(kFutexHash, kFutexHashSetSlots, 0, 0, 0) != 0 && errno != EINVAL)
    std::fprintf(stderr, "futex hash: the system-wide table was refused (%s)\n",
                 std::strerror(errno));
#endif
}

int Count(const std::vector<Peer>& peers, int state) {
  int n = 0;
  for (const Peer& p : peers) n += p.state.load() == state;
  return n;
}

// Waits until `done` holds, at most `limit_s`; checks every 20 ms.
bool WaitUntil(const std::function<bool()>& done, double limit_s) {
  const auto t0 = bench::Clock::now();
  while (!done()) {
    if (bench::SecondsSince(t0) >= limit_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ReportFirstCalls(const std::vector<Peer>& peers) {
  std::vector<double> f;
  for (const Peer& p : peers)
    if (p.first_ms >= 0) f.push_back(p.first_ms);
  Report("first_calls_served", static_cast<double>(f.size()));
  if (f.empty()) return;
  std::sort(f.begin(), f.end());
  Report("connect_first_call_ms_median", f[f.size() / 2]);
  Report("connect_first_call_ms_max", f.back());
}

}  // namespace

int main(int argc, char** argv) {
  int n = 1;
  std::string bin = ".";
  bool quick = false;
  std::string level = "2";
  double seconds = -1, limit_s = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--peers" && i + 1 < argc)
      n = std::atoi(argv[++i]);
    else if (a == "--bin" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--quick")
      quick = true;
    else if (a == "--journal-level" && i + 1 < argc)
      level = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--limit" && i + 1 < argc)
      limit_s = std::atof(argv[++i]);
  }
  if (n < 1) return 2;
  UseSystemFutexHash();
  if (seconds <= 0) seconds = quick ? 1.0 : 3.0;
  if (limit_s <= 0) limit_s = 30 + 0.006 * n;
  const double call_grace_s = 10;
  // Peers poll for the connection before their first call; more peers poll less often, so that
  // 10,000 of them do not take the processors from the proxy. This is the first call's resolution
  // for the first second; a peer still waiting after that polls every 50 ms.
  const int poll_ms = std::min(10, std::max(1, n / 1000));
  const int late_poll_ms = 50;
  g_case = "proxy" + std::to_string(n) + (level == "2" ? "" : "_trace" + level);
  const std::string journal = "/tmp/rpcwire_bench_journal_" + std::to_string(getpid()) + ".log";
  setenv("JOURNAL_LEVEL", level.c_str(), 1);
  setenv("JOURNAL_FILE", journal.c_str(), 1);

  bench::ChildServer server;
  const int port = bench::FreePort();
  if (!server.Start(bin + "/bench_server_proxy", port)) {
    std::fprintf(stderr, "proxy server did not start\n");
    return 4;
  }
  const int proxy_pid = server.Pid();
  // The threads the proxy starts for itself are up a moment after it reports ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcFigures base = ReadProc(proxy_pid);
  Report("proxy_threads_before", static_cast<double>(base.threads));

  // The proxy's thread count, sampled for its peak until the driver leaves.
  std::atomic<long> peak_threads{base.threads};
  std::thread([&] {
    for (;;) {
      const long t = ReadProc(proxy_pid).threads;
      if (t > peak_threads.load()) peak_threads = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();

  // Ends the run: the proxy is stopped (its own figures passed on) and the driver leaves without
  // joining peers that may be stuck in a call.
  auto finish = [&](int status) {
    Report("proxy_threads_max", static_cast<double>(peak_threads.load()));
    Report("peers_maxrss_kb", static_cast<double>(bench::MaxRssKb()));
    server.Stop(Report);
    unlink(journal.c_str());
    std::fflush(stdout);
    _exit(status);
  };
  auto hung = [&](const char* phase, int unanswered, const std::string& detail) {
    const ProcFigures now = ReadProc(proxy_pid);
    Report("peers_unanswered", unanswered);
    Report("proxy_threads_at_hang", static_cast<double>(now.threads));
    Report("proxy_rss_kb_at_hang", static_cast<double>(now.rss_kib));
    Report("proxy_vm_kb_at_hang", static_cast<double>(now.vm_kib));
    std::printf("HUNG %s: %d peers unanswered (%s; %s)\n", g_case.c_str(), unanswered, phase,
                detail.c_str());
    std::fprintf(stderr, "proxy case with %d peers hung: %d peers unanswered (%s; %s)\n", n,
                 unanswered, phase, detail.c_str());
    finish(3);
  };

  std::vector<Peer> peers(static_cast<size_t>(n));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> stop_calls{false};
  bench::Clock::time_point start;
  const auto t_begin = bench::Clock::now();
  int not_started = 0;
  std::atomic<int> no_channel{0};  // create_rpcwire refused (the library could not start it)
  for (int i = 0; i < n; ++i) {
    Peer& p = peers[static_cast<size_t>(i)];
    const bool started = StartThread([&, i, &p = p] {
      const auto t0 = bench::Clock::now();
      p.state = kConnecting;
      CNetSocket* c = create_rpcwire("127.0.0.1", static_cast<uint16_t>(port), 1, -1);
      p.channel = c;
      bool served = false;
      // A call before the proxy has accepted the peer finds the channel not connected; the first
      // call that returns marks the first served call.
      while (c != nullptr && !served && bench::SecondsSince(t_begin) < limit_s) {
        if (rpcwire_is_connected(c)) {
          p.state = kFirstCall;
          const Reply r = Echo(c, static_cast<uint32_t>(i), 0);
          // An error is the channel losing a race with its own connection: tried again. Other
          // bytes are a wrong answer, and no later call makes up for it.
          if (r == Reply::kWrong) {
            p.wrong_first = true;
            break;
          }
          served = r == Reply::kRight;
          if (!served) p.state = kConnecting;
        }
        if (!served) {
          const int ms = bench::SecondsSince(t0) < 1 ? poll_ms : late_poll_ms;
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
      }
      if (!served) {
        if (c == nullptr) ++no_channel;
        p.state = kFailed;
        return;
      }
      p.first_ms = bench::SecondsSince(t0) * 1000.0;
      {
        std::unique_lock<std::mutex> lock(mu);
        p.state = kIdle;
        cv.wait_for(lock, std::chrono::duration<double>(limit_s + 60), [&] { return go; });
        if (!go) return;
        p.state = kCalling;
      }
      uint32_t seq = 1;
      while (!stop_calls.load() && bench::SecondsSince(start) < seconds) {
        const Reply r = Echo(c, static_cast<uint32_t>(i), seq++);
        if (r == Reply::kRight)
          ++p.calls;
        else if (r == Reply::kError)
          ++p.errors;
        else
          ++p.wrong;
      }
      p.state = kDone;
    });
    if (!started) {
      p.state = kFailed;
      ++not_started;
    }
  }
  if (not_started > 0) {
    Report("peers_not_started", not_started);
    std::fprintf(stderr, "%d of %d peer threads could not be started\n", not_started, n);
  }

  // ---- All peers connected and served once, or the connect limit. ----
  const bool all_in = WaitUntil([&] { return Count(peers, kIdle) + Count(peers, kFailed) == n; },
                                limit_s + 5 - bench::SecondsSince(t_begin));
  ReportFirstCalls(peers);
  // Peers that could not even start (no thread, no channel) are the host's or the library's
  // refusal, not calls left unanswered; every other peer not served by now is.
  const int refused = not_started + no_channel.load();
  int wrong_first = 0;
  for (const Peer& p : peers) wrong_first += p.wrong_first;
  const int failed = Count(peers, kFailed) - refused - wrong_first;
  if (no_channel.load() > 0) Report("channels_not_created", no_channel.load());
  if (!all_in || failed > 0) {
    const int in_call = Count(peers, kFirstCall), connecting = Count(peers, kConnecting);
    std::string detail =
        std::to_string(in_call) + " in their first call, " + std::to_string(connecting + failed) +
        " never connected or never answered in " + std::to_string(static_cast<int>(limit_s)) +
        " s, " + std::to_string(Count(peers, kIdle)) + " served";
    if (refused > 0) detail += ", " + std::to_string(refused) + " could not start";
    hung("first call", in_call + connecting + failed, detail);
  }
  if (refused > 0 || wrong_first > 0) {
    Report("peers_unanswered", 0);
    Report("first_calls_wrong", wrong_first);
    std::printf(
        "FAILED %s: %d peers could not start (%d threads, %d channels refused), %d first "
        "calls answered with other bytes\n",
        g_case.c_str(), refused, not_started, no_channel.load(), wrong_first);
    finish(1);
  }

  // ---- Every peer idle: the proxy's figures. ----
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const ProcFigures idle = ReadProc(proxy_pid);
  Report("proxy_threads_idle", static_cast<double>(idle.threads));
  Report("proxy_rss_kb", static_cast<double>(idle.rss_kib));
  Report("proxy_vm_kb", static_cast<double>(idle.vm_kib));
  Report("proxy_rss_per_peer_kb", static_cast<double>(idle.rss_kib - base.rss_kib) / n);
  Report("proxy_vm_per_peer_kb", static_cast<double>(idle.vm_kib - base.vm_kib) / n);

  // ---- Every peer calling. ----
  {
    std::lock_guard<std::mutex> lock(mu);
    start = bench::Clock::now();
    go = true;
  }
  cv.notify_all();
  const bool all_done = WaitUntil([&] { return Count(peers, kDone) == n; }, seconds + call_grace_s);
  stop_calls = true;
  const double elapsed = bench::SecondsSince(start);
  uint64_t total = 0, errors = 0, wrong = 0;
  for (const Peer& p : peers) {
    total += p.calls;
    errors += p.errors;
    wrong += p.wrong;
  }
  if (!all_done) {
    const int stuck = n - Count(peers, kDone);
    Report("calls_unanswered", stuck);
    hung("calling", stuck, std::to_string(total) + " calls answered before");
  }
  Report("calls_per_s", static_cast<double>(total) / elapsed);
  Report("calls_unanswered", 0);
  Report("calls_failed", static_cast<double>(errors));
  Report("calls_wrong", static_cast<double>(wrong));
  Report("peers_unanswered", 0);
  if (errors + wrong > 0) {
    std::printf("FAILED %s: %llu calls answered with an error, %llu with other bytes\n",
                g_case.c_str(), static_cast<unsigned long long>(errors),
                static_cast<unsigned long long>(wrong));
  }
  finish(errors + wrong == 0 ? 0 : 1);
}
