// Many channels in one process, through the public exports alone: thousands connecting, calling
// and dropping at once, threads that do not grow with channels, peers that never read beside one
// that does, a pool that refuses with the caller answered, and stop and release ending in time
// while the other channels are busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "call_helpers.h"
#include "frames.h"
#include "rpcwire.h"
#include "rpcwire_proxy.h"
#include "test_support.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif

using testsupport::Decoded;
using testsupport::EchoWorks;
using testsupport::Encode;
using testsupport::NowMs;
using testsupport::RawFrame;
using testsupport::RawSocket;
using testsupport::WaitFor;

namespace {

// Channels of the crowd test. Under Wine every socket call and thread start of the process goes
// through one wineserver, one at a time; with a thread per channel on each side the tree did 200
// channels (400 threads) in about ten seconds a round there, and thousands would take minutes.
#ifdef _WIN32
constexpr int kCrowd = 200;
#else
constexpr int kCrowd = 2000;
#endif
// Idle channels of the thread test, and the threads it allows beyond those before them.
constexpr int kIdleChannels = 1000;
constexpr int kThreadAllowance = 32;
// The largest reply of "big", which the peers that never read ask for.
constexpr int kBigReply = 512 << 10;
// The most that a "hold" handler waits for the gate, so that a failed test never leaves the
// pool's threads blocked for good.
constexpr int kHoldLimitMs = 120000;

// A gate that "hold" handlers wait at until the test opens it, counting those inside.
class HoldGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    cv_.wait_for(lock, std::chrono::milliseconds(kHoldLimitMs), [this] { return open_; });
    --inside_;
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;     // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

HoldGate g_gate;

int EchoHandler(CNetFun* rec) {
  return testsupport::EchoParams(rec);
}

int BigHandler(CNetFun* rec) {
  testsupport::PopAll(rec);
  static const std::string big(kBigReply, 'b');
  return rpcwire_push_param(rec, big.data(), static_cast<int>(big.size()), nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, 0, nullptr, 0);
}

int HoldHandler(CNetFun* rec) {
  g_gate.Wait();
  return testsupport::EchoParams(rec);
}

// A payload that only channel `i` sends in round `round`: a header naming both, then bytes of a
// sequence seeded by both, of a length that differs from channel to channel. Two of every 250 are
// large enough to need several writes on either side.
std::string Payload(int i, int round) {
  std::string p = "channel " + std::to_string(i) + " round " + std::to_string(round) + ":";
  const size_t len = i % 250 < 2 ? (300u << 10) : 16 + (static_cast<size_t>(i) * 7919u) % 4000;
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(round) + 1;
  while (p.size() < len) {
    x = x * 1664525u + 1013904223u;
    p.push_back(static_cast<char>(x >> 24));
  }
  return p;
}

// Calls "echo" with `payload`: empty when exactly that payload came back, else what went wrong.
std::string EchoFault(CNetSocket* ch, const std::string& payload) {
  CNetFun* rec = rpc_wire(ch, "echo", payload.data(), static_cast<int>(payload.size()), nullptr, 0,
                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rec == nullptr) return "the call failed";
  const std::vector<std::string> out = testsupport::PopAll(rec);
  free_rpcwire(rec);
  if (out.size() != 1) return std::to_string(out.size()) + " parameters came back";
  if (out[0].size() != payload.size()) {
    return std::to_string(out[0].size()) + " bytes came back of " + std::to_string(payload.size());
  }
  const auto diff = std::mismatch(out[0].begin(), out[0].end(), payload.begin());
  if (diff.first == out[0].end()) return {};
  return "the reply differs at byte " + std::to_string(diff.first - out[0].begin());
}

// Runs job(i) for every i in [0, n) from `threads` threads at once. The failures: how many, and
// the first few texts that job returned for them.
struct Failures {
  int count = 0;
  std::vector<std::string> first;
};
Failures ForEachAtOnce(int n, int threads, const std::function<std::string(int)>& job) {
  Failures f;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  // On a machine short of threads the workers that did start do the work; a test that cannot
  // start one at all says so instead of ending in std::terminate.
  for (int t = 0; t < threads; ++t) {
    try {
      workers.emplace_back([&] {
        for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
          std::string fault = job(i);
          if (fault.empty()) continue;
          std::lock_guard<std::mutex> lock(mu);
          ++f.count;
          if (f.first.size() < 5) f.first.push_back("#" + std::to_string(i) + ": " + fault);
        }
      });
    } catch (const std::system_error& e) {
      std::printf("only %d of %d threads started: %s\n", t, threads, e.what());
      break;
    }
  }
  for (std::thread& t : workers) t.join();
  if (workers.empty()) f.count = n, f.first.push_back("no thread of the test could start");
  return f;
}

std::string Describe(const Failures& f) {
  std::string s = std::to_string(f.count) + " failed";
  for (const std::string& one : f.first) s += "; " + one;
  return s;
}

// Calls `fn` at most once, after limit_ms, unless disarmed (or destroyed) first: what a phase of a
// test does when a call it waits for never ends, so that the test always ends.
class Watchdog {
 public:
  Watchdog(int limit_ms, std::function<void()> fn)
      : thread_([this, limit_ms, fn = std::move(fn)] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return done_; }))
            return;
          fired_ = true;
          lock.unlock();
          fn();
        }) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Ends the watch; true when it had fired.
  bool Disarm() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  bool fired_ = false;  // guarded by mu_ until the thread is joined
  std::thread thread_;
};

// One call made with a bound: a caller that waits longer has its record released from another
// thread, which ends its wait (rpc_wire_run then gives ERR_WAIT_REPLY).
struct Outcome {
  bool taken = false;      // malloc_rpcwire gave a record
  bool abandoned = false;  // the bound passed first
  int result = 0;          // rpc_wire_run's
  int64_t ms = 0;          // how long rpc_wire_run took
  std::vector<std::string> reply;
};
Outcome TimedCall(CNetSocket* ch, const char* name, const std::vector<std::string>& params,
                  int limit_ms) {
  Outcome out;
  CNetFun* rec = malloc_rpcwire(ch, name);
  if (rec == nullptr) return out;
  out.taken = true;
  if (testsupport::PushAll(rec, params) != 0) {
    free_rpcwire(rec);
    out.result = ERR_FAILED;
    return out;
  }
  // Whoever moves the state from running owns the record: the caller pops and frees it, or the
  // watchdog frees it and the caller leaves it alone.
  enum { kRunning, kDone, kAbandoned };
  std::atomic<int> state{kRunning};
  Watchdog watch(limit_ms, [&] {
    int running = kRunning;
    if (state.compare_exchange_strong(running, kAbandoned)) free_rpcwire(rec);
  });
  const int64_t start = NowMs();
  out.result = rpc_wire_run(rec);
  out.ms = NowMs() - start;
  int running = kRunning;
  if (state.compare_exchange_strong(running, kDone)) {
    if (out.result == 0) out.reply = testsupport::PopAll(rec);
    free_rpcwire(rec);
  } else {
    out.abandoned = true;
  }
  watch.Disarm();
  return out;
}

// Runs `fn` on a thread of its own and waits up to limit_ms for it to end; true when it did, with
// the milliseconds it took. One that does not end in time is left running (its state is its own)
// and waited for up to `grace_ms` more, so that a slow end is told from one that never comes.
bool EndsWithin(std::function<void()> fn, int limit_ms, int grace_ms, int64_t* took_ms) {
  struct Run {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  };
  auto run = std::make_shared<Run>();
  run->fn = std::move(fn);
  const int64_t start = NowMs();
  std::thread t([run] {
    run->fn();
    run->done = true;
  });
  const bool in_time = WaitFor([&] { return run->done.load(); }, limit_ms);
  const bool ended = in_time || WaitFor([&] { return run->done.load(); }, grace_ms);
  *took_ms = NowMs() - start;
  if (ended) {
    t.join();
  } else {
    t.detach();
  }
  return in_time;
}

#ifndef _WIN32
int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream's own
}
#endif

// How many of `wanted` channels this process can hold: each takes two descriptors, its own
// socket and the proxy's end of it. The soft descriptor limit is raised to the hard one first;
// a count lowered to fit is printed, never passed over in silence.
int ChannelsThatFit(int wanted) {
#ifdef _WIN32
  return wanted;  // sockets are handles, with no per-process limit to raise
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  const long soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30)
                        ? (1L << 30)
                        : static_cast<long>(limit.rlim_cur);
  // Room for the descriptors the process holds already and a few it opens meanwhile.
  const long fit = (soft - OpenDescriptors() - 64) / 2;
  if (fit >= wanted) return wanted;
  std::printf("descriptor limit %ld: %ld channels instead of %d\n", soft, fit, wanted);
  return static_cast<int>(std::max(fit, 1L));
#endif
}

// A proxy on a free port serving "echo", "big" (a reply of kBigReply bytes) and "hold" (an echo
// that waits at the gate first); its accepted peers are this process's server channels.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_gate.Close();
    port_ = testsupport::FreeTcpPort();
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", dir_.File("s.ini"));
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", dir_.File("j.log"));
    testsupport::WriteFile(dir_.File("s.ini"), "[proxy]\nport = " + std::to_string(port_) +
                                                   "\nip = 0.0.0.0\ndesc = loop\n");
    // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
    ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
    ASSERT_EQ(proxy_init(), 0);
    ASSERT_EQ(proxy_regist_fun("echo", EchoHandler), 0);
    ASSERT_EQ(proxy_regist_fun("big", BigHandler), 0);
    ASSERT_EQ(proxy_regist_fun("hold", HoldHandler), 0);
  }
  void TearDown() override {
    g_gate.Open();
    proxy_deinit();
  }

  // A client channel connected to the proxy, or null when it does not connect within 20 s.
  CNetSocket* Client() {
    CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
    if (ch != nullptr && !WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, 20000)) {
      release_rpcwire(ch);
      return nullptr;
    }
    return ch;
  }
  // `n` client channels made at once, all connecting together; true when every one is
  // connected and listed by the proxy within limit_ms.
  bool Crowd(int n, std::vector<CNetSocket*>* out, int limit_ms) {
    const int listed = get_connected_list(nullptr, 0);
    for (int i = 0; i < n; ++i) {
      CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
      if (ch == nullptr) {
        ADD_FAILURE() << "channel " << i << " not made";
        return false;
      }
      out->push_back(ch);
    }
    auto connected = [&] {
      int c = 0;
      for (CNetSocket* ch : *out) c += rpcwire_is_connected(ch);
      return c;
    };
    const bool all =
        WaitFor([&] { return connected() == n; }, limit_ms) &&
        WaitFor([&] { return get_connected_list(nullptr, 0) >= listed + n; }, limit_ms);
    EXPECT_TRUE(all) << connected() << " of " << n << " connected, "
                     << get_connected_list(nullptr, 0) - listed << " more listed by the proxy";
    return all;
  }
  // Releases every channel of `chans` from `threads` threads at once.
  static void ReleaseAll(const std::vector<CNetSocket*>& chans, int threads) {
    ForEachAtOnce(static_cast<int>(chans.size()), threads, [&](int i) {
      release_rpcwire(chans[static_cast<size_t>(i)]);
      return std::string();
    });
  }
  // Every peer dropped and their calls ended: a call stuck on a peer that no longer answers ends
  // with the lost connection, so that a failed phase never keeps the test waiting.
  void CutEveryPeer() { proxy_disconnect("127.0.0.1"); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_;
  uint16_t port_ = 0;
};

}  // namespace

// Thousands of channels connect at once and each echoes a payload of its own, checked byte for
// byte; then half of them are released at once while the other half call again, and the proxy
// ends up listing exactly the half that stayed.
TEST_F(Loop, ThousandsOfChannelsConnectCallAndDropAtOnce) {
  const int n = ChannelsThatFit(kCrowd);
  constexpr int kCallers = 64;
  std::vector<CNetSocket*> chans;
  int64_t start = NowMs();
  const bool connected = Crowd(n, &chans, 120000);
  const int64_t connect_ms = NowMs() - start;
  if (connected) {
    Watchdog watch(180000, [&] { CutEveryPeer(); });
    start = NowMs();
    const Failures first = ForEachAtOnce(n, kCallers, [&](int i) {
      return EchoFault(chans[static_cast<size_t>(i)], Payload(i, 1));
    });
    const int64_t first_ms = NowMs() - start;
    EXPECT_EQ(first.count, 0) << Describe(first);

    // Even channels go while odd ones call again, all at once.
    std::vector<CNetSocket*> leaving, staying;
    for (int i = 0; i < n; ++i)
      (i % 2 == 0 ? leaving : staying).push_back(chans[static_cast<size_t>(i)]);
    start = NowMs();
    std::thread releaser([&] { ReleaseAll(leaving, 16); });
    const Failures second = ForEachAtOnce(static_cast<int>(staying.size()), kCallers, [&](int j) {
      return EchoFault(staying[static_cast<size_t>(j)], Payload(2 * j + 1, 2));
    });
    releaser.join();
    const int64_t second_ms = NowMs() - start;
    EXPECT_FALSE(watch.Disarm()) << "calls still waiting after 180 s: every peer was cut";
    EXPECT_EQ(second.count, 0) << Describe(second);
    std::printf(
        "%d channels: all connected after %lld ms, %d echoes in %lld ms; %zu released "
        "while %zu echoed again in %lld ms\n",
        n, static_cast<long long>(connect_ms), n, static_cast<long long>(first_ms), leaving.size(),
        staying.size(), static_cast<long long>(second_ms));
    const int want = static_cast<int>(staying.size());
    EXPECT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) == want; }, 60000))
        << get_connected_list(nullptr, 0) << " peers listed, " << want << " stayed";
    chans = staying;
  }
  ReleaseAll(chans, 16);
  EXPECT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) == 0; }, 60000))
      << get_connected_list(nullptr, 0) << " peers still listed";
}

// A thousand idle channels, with their server side in the same process: the number of threads
// does not depend on the number of channels.
TEST_F(Loop, ThreadsDoNotGrowWithChannels) {
#ifdef _WIN32
  GTEST_SKIP() << "counted from /proc/self/task, which only Linux has";
#else
  const int n = ChannelsThatFit(kIdleChannels);
  // One channel first, so that whatever starts with the first channel is counted before.
  CNetSocket* first = Client();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(EchoWorks(first, "first"));
  const int before = testsupport::ThreadCount();
  ASSERT_GT(before, 0);
  std::vector<CNetSocket*> chans;
  const bool connected = Crowd(n, &chans, 120000);
  // Settled: every connection has been taken on at both ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int after = testsupport::ThreadCount();
  std::printf("threads: %d with one channel, %d with %d more idle channels and their peers\n",
              before, after, n);
  EXPECT_TRUE(connected);
  EXPECT_LE(after, before + kThreadAllowance) << "threads grow with channels";
  ReleaseAll(chans, 16);
  release_rpcwire(first);
  EXPECT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) == 0; }, 60000));
#endif
}

// Peers that ask for large replies and never read them, beside a well-behaved caller: each of
// that caller's echoes, spread over the seconds the others are stalled, is answered in time.
class NeverReading : public Loop, public ::testing::WithParamInterface<int> {};

TEST_P(NeverReading, AWellBehavedCallerIsServedBesideThem) {
  const int stalled_peers = GetParam();
  constexpr int kRequests = 150;  // each peer's requests at a time, far more than it will read
  constexpr int kCalls = 50;
  constexpr int kCallLimitMs = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  // Each peer connects, asks and never reads; when the proxy gives the connection up (it stalled)
  // it connects and asks again, so the pressure lasts as long as the caller's calls.
  std::vector<std::unique_ptr<RawSocket>> peers;
  std::vector<std::thread> hostile;
  std::mutex peers_mu;
  for (int p = 0; p < stalled_peers; ++p) peers.push_back(std::make_unique<RawSocket>());
  for (int p = 0; p < stalled_peers; ++p) {
    hostile.emplace_back([&, p] {
      RawSocket& s = *peers[static_cast<size_t>(p)];
      std::vector<uint8_t> asks;
      for (int i = 0; i < kRequests; ++i) {
        RawFrame f;
        f.id = static_cast<uint16_t>(i % 64);
        f.name = "big";
        f.time_stamp = 1000 * p + i;
        const std::vector<uint8_t> one = Encode(f);
        asks.insert(asks.end(), one.begin(), one.end());
      }
      for (int round = 0; round < 1000 && !stop.load(); ++round) {
        {
          std::lock_guard<std::mutex> lock(peers_mu);
          if (stop.load() || !s.Connect(port_)) break;
        }
        connections.fetch_add(1);
        // A send fails once the proxy has given the connection up, or the test cuts it.
        while (!stop.load() && s.Send(asks)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return connections.load() >= stalled_peers; }, 20000));
  // The peers' replies have filled their sockets: the proxy is stalled in writing them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  CNetSocket* good = Client();
  ASSERT_NE(good, nullptr);
  int answered = 0, failures = 0;
  int64_t slowest = 0;
  std::string fault;
  // A few failures settle it: each unanswered call costs the whole bound.
  for (int i = 0; i < kCalls && failures < 5; ++i) {
    const std::string payload = "good " + std::to_string(i) + std::string(100, char('a' + i % 26));
    const Outcome o = TimedCall(good, "echo", {payload}, kCallLimitMs);
    slowest = std::max(slowest, o.ms);
    if (o.taken && !o.abandoned && o.result == 0 && o.reply.size() == 1 && o.reply[0] == payload) {
      ++answered;
    } else if (++failures == 1) {
      fault = "call " + std::to_string(i) + ": " +
              (!o.taken      ? std::string("no record")
               : o.abandoned ? "no answer in " + std::to_string(kCallLimitMs) + " ms"
                             : "result " + std::to_string(o.result));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  {
    std::lock_guard<std::mutex> lock(peers_mu);
    for (auto& s : peers) {
      if (s->valid()) testsupport::CutConnection(s->fd());
    }
  }
  for (std::thread& t : hostile) t.join();
  std::printf(
      "%d peers that never read (%d connections): %d of %d echoes answered, slowest "
      "%lld ms\n",
      stalled_peers, connections.load(), answered, kCalls, static_cast<long long>(slowest));
  EXPECT_EQ(answered, kCalls) << fault;
  release_rpcwire(good);
}

// One peer, and nine: nine peers' stalled replies are more than the pool has threads for when
// each stalled write holds one.
INSTANTIATE_TEST_SUITE_P(Loop, NeverReading, ::testing::Values(1, 9),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "Peers" + std::to_string(param.param);
                         });

// The pool filled to its bound with handlers that block until the test opens the gate: a call
// beyond the bound is answered at once with an error result instead of never, the calls that it
// does serve are answered once the gate opens, and the channels work afterwards.
TEST_F(Loop, ACallThePoolRefusesIsAnsweredWithAnError) {
  constexpr int kPerPeer = 64;      // a peer's callee records, all of them blocked at the gate
  constexpr int kMostPeers = 24;    // 1,536 blocked calls: far beyond any pool bound worth having
  constexpr int kAnswerMs = 10000;  // the bound on an answer, and on taking a call in
  struct Filler {
    RawSocket s;
    std::vector<uint8_t> pending;
    std::vector<Decoded> replies;
  };
  std::vector<std::unique_ptr<Filler>> fillers;
  // Takes in the replies that reached each filler, waiting up to wait_ms on each (at least 1:
  // with 0 nothing is read); returns how many they have had in all.
  auto collect = [&](int wait_ms) {
    int got = 0;
    for (auto& f : fillers) {
      std::vector<uint8_t> more = f->s.RecvFor(wait_ms);
      f->pending.insert(f->pending.end(), more.begin(), more.end());
      Decoded d;
      size_t used = 0;
      while (testsupport::Decode(f->pending, &d, &used)) {
        f->replies.push_back(d);
        f->pending.erase(f->pending.begin(), f->pending.begin() + static_cast<long>(used));
      }
      got += static_cast<int>(f->replies.size());
    }
    return got;
  };
  int sent = 0;
  bool refused = false;
  bool unanswered = false;
  while (static_cast<int>(fillers.size()) < kMostPeers && !refused && !unanswered) {
    auto f = std::make_unique<Filler>();
    ASSERT_TRUE(f->s.Connect(port_));
    std::vector<uint8_t> asks;
    for (int i = 0; i < kPerPeer; ++i) {
      RawFrame r;
      r.id = static_cast<uint16_t>(i);
      r.name = "hold";
      r.time_stamp = 100000 * static_cast<int>(fillers.size()) + i;
      r.params = {"held " + std::to_string(r.time_stamp)};
      const std::vector<uint8_t> one = Encode(r);
      asks.insert(asks.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(f->s.Send(asks));
    fillers.push_back(std::move(f));
    sent += kPerPeer;
    // Every call sent is either inside its handler or answered (refused) within the bound.
    int answered = 0;
    const bool accounted = WaitFor(
        [&] {
          answered = collect(1);
          return g_gate.inside() + answered >= sent;
        },
        kAnswerMs);
    refused = answered > 0;
    unanswered = !accounted;
  }
  const int inside = g_gate.inside();
  std::printf("pool filled: %d calls sent from %zu peers, %d inside handlers, %d answered\n", sent,
              fillers.size(), inside, collect(1));
  EXPECT_FALSE(unanswered) << sent - inside - collect(1)
                           << " calls neither served nor answered within " << kAnswerMs << " ms";
  EXPECT_TRUE(refused || unanswered) << "the pool took " << sent << " blocking calls";

  // One more call, from a channel of this process, while the pool is still full.
  CNetSocket* probe = Client();
  ASSERT_NE(probe, nullptr);
  const Outcome o = TimedCall(probe, "echo", {"one more"}, kAnswerMs);
  std::printf("one more call: result %d after %lld ms%s\n", o.result, static_cast<long long>(o.ms),
              o.abandoned ? " (no answer: the record was released)" : "");
  EXPECT_TRUE(o.taken);
  EXPECT_FALSE(o.abandoned) << "no answer within " << kAnswerMs << " ms";
  if (o.taken && !o.abandoned) {
    EXPECT_LT(o.result, 0) << "the call beyond the pool's bound was served";
    EXPECT_NE(o.result, ERR_NOT_CONNECTED) << "the refusal cost the connection";
  }
  EXPECT_EQ(rpcwire_is_connected(probe), 1);

  // The refusals on the wire: replies to requests that were not served, with an error result.
  for (auto& f : fillers) {
    for (const Decoded& d : f->replies) {
      EXPECT_EQ(d.active, 0);
      EXPECT_TRUE(d.check_ok);
      EXPECT_LT(d.result, 0) << "a held call answered before the gate opened";
    }
  }

  // The gate opens: every call sent is answered exactly once, the held ones with their echo.
  g_gate.Open();
  const int64_t opened = NowMs();
  WaitFor([&] { return collect(20) >= sent; }, 20000);
  int served = 0, errors = 0, wrong = 0;
  for (auto& f : fillers) {
    std::vector<int32_t> stamps;
    for (const Decoded& d : f->replies) {
      stamps.push_back(d.time_stamp);
      if (d.result == 0) {
        ++served;
        wrong += d.params.size() != 1 || d.params[0] != "held " + std::to_string(d.time_stamp);
      } else {
        ++errors;
      }
    }
    std::sort(stamps.begin(), stamps.end());
    EXPECT_TRUE(std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end())
        << "a call answered twice";
  }
  std::printf("after the gate opened (%lld ms): %d served, %d refused, %d of %d answered\n",
              static_cast<long long>(NowMs() - opened), served, errors, served + errors, sent);
  EXPECT_EQ(served + errors, sent) << "calls left without an answer";
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(served, 0);
  EXPECT_TRUE(WaitFor([&] { return EchoWorks(probe, "after"); }, 10000));
  release_rpcwire(probe);
}

// Echo calls streamed on each of a set of channels, one thread per channel, until stopped.
class Streams {
 public:
  explicit Streams(const std::vector<CNetSocket*>& chans) {
    for (size_t c = 0; c < chans.size(); ++c) {
      threads_.emplace_back([this, ch = chans[c], c] {
        for (int i = 0; i < 1000000 && !stop_.load(); ++i) {
          if (EchoFault(ch, Payload(static_cast<int>(c), i)).empty()) {
            ok_.fetch_add(1);
          } else {
            failed_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
    }
  }
  ~Streams() { Stop(); }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  int ok() const { return ok_.load(); }
  int failed() const { return failed_.load(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

constexpr int kStreams = 8;      // channels that call all the time in the stop tests
constexpr int kEndMs = 2000;     // the bound on a release or a stop
constexpr int kGraceMs = 30000;  // how long one that missed it is waited for still

// While channels stream calls, releasing another channel ends within 2 s whatever it is doing:
// connected, connecting to a port that refuses, waiting for a peer that never comes, or halfway
// through a frame from its peer. The streams go on meanwhile, every call answered.
TEST_F(Loop, ReleaseEndsInTimeWhileOtherChannelsCall) {
  std::vector<CNetSocket*> streamed;
  for (int i = 0; i < kStreams; ++i) {
    streamed.push_back(Client());
    ASSERT_NE(streamed.back(), nullptr);
  }
  Streams streams(streamed);
  ASSERT_TRUE(WaitFor([&] { return streams.ok() > 100; }, 20000));

  testsupport::PortHold refusing;
  ASSERT_TRUE(refusing.valid());
  testsupport::RawListener listener;
  ASSERT_TRUE(listener.valid());
  RawSocket half;
  struct Case {
    const char* what;
    std::function<CNetSocket*()> make;
  };
  const Case cases[] = {
      {"connected to the proxy", [&] { return Client(); }},
      {"connecting to a port that refuses",
       [&] { return create_rpcwire("127.0.0.1", refusing.port(), 1, -1); }},
      {"waiting for a peer that never comes",
       [&] { return create_rpcwire("127.0.0.1", testsupport::FreeTcpPort(), 0, -1); }},
      {"halfway through a frame from its peer",
       [&]() -> CNetSocket* {
         CNetSocket* ch = create_rpcwire("127.0.0.1", listener.port(), 1, -1);
         half = listener.Accept(10000);
         if (ch == nullptr || !half.valid()) return ch;
         RawFrame f;
         f.params = {std::string(10000, 'h')};
         std::vector<uint8_t> bytes = Encode(f);
         bytes.resize(bytes.size() / 2);
         half.Send(bytes);
         return ch;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CNetSocket* ch = c.make();
    ASSERT_NE(ch, nullptr);
    // Long enough for several connection attempts, and for the half frame to be taken in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t took = 0;
    const bool in_time = EndsWithin([ch] { release_rpcwire(ch); }, kEndMs, kGraceMs, &took);
    std::printf("release of a channel %s: %lld ms\n", c.what, static_cast<long long>(took));
    EXPECT_TRUE(in_time) << "took " << took << " ms";
  }
  const int before = streams.ok();
  EXPECT_TRUE(WaitFor([&] { return streams.ok() > before + 100; }, 20000))
      << "the streams stalled while channels were released";
  streams.Stop();
  EXPECT_EQ(streams.failed(), 0);
  for (CNetSocket* ch : streamed) release_rpcwire(ch);
}

// proxy_deinit while some of its peers call all the time and others are idle ends within 2 s,
// however many peers there are; the calls then fail, and every channel whose peer the proxy was
// is released within 2 s as well.
class ProxyStop : public Loop, public ::testing::WithParamInterface<int> {};

TEST_P(ProxyStop, DeinitEndsInTimeWhilePeersCall) {
  const int idle_peers = GetParam();
  std::vector<CNetSocket*> streamed, idle;
  for (int i = 0; i < kStreams; ++i) {
    streamed.push_back(Client());
    ASSERT_NE(streamed.back(), nullptr);
  }
  ASSERT_TRUE(Crowd(idle_peers, &idle, 60000));
  Streams streams(streamed);
  ASSERT_TRUE(WaitFor([&] { return streams.ok() > 100; }, 20000));

  int64_t took = 0;
  const bool in_time = EndsWithin([] { proxy_deinit(); }, kEndMs, kGraceMs, &took);
  std::printf("proxy_deinit with %d peers, %d of them calling: %lld ms\n", kStreams + idle_peers,
              kStreams, static_cast<long long>(took));
  EXPECT_TRUE(in_time) << "took " << took << " ms";
  EXPECT_TRUE(WaitFor([&] { return streams.failed() > 0; }, 10000))
      << "calls went on after the stop";
  streams.Stop();
  for (std::vector<CNetSocket*>* group : {&streamed, &idle}) {
    for (CNetSocket* ch : *group) {
      int64_t ms = 0;
      EXPECT_TRUE(EndsWithin([ch] { release_rpcwire(ch); }, kEndMs, kGraceMs, &ms))
          << "a channel whose proxy stopped took " << ms << " ms to release";
    }
  }
}

// Only the calling peers, and two hundred idle ones beside them: a stop that takes each peer's
// channel down in turn grows with the peers.
INSTANTIATE_TEST_SUITE_P(Loop, ProxyStop, ::testing::Values(0, 200),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "Idle" + std::to_string(param.param);
                         });

// Releasing the last channel of the process returns with its loop thread gone: a program that
// has released everything keeps no thread of ours, and exits with none of them in a wait.
TEST(LoopThreads, ReleasingTheLastChannelEndsItsThread) {
  for (int round = 0; round < 3; ++round) {
    testsupport::ClientOfRawPeer client;
    ASSERT_TRUE(client.Accept(20000));
    const int during = testsupport::ThreadCount();
    ASSERT_GT(during, 0);
    CNetSocket* ch = client.ch;
    client.ch = nullptr;  // released here, where the threads are counted, not by the struct
    ASSERT_EQ(release_rpcwire(ch), 0);
    const int after = testsupport::ThreadCount();
    EXPECT_LT(after, during) << "round " << round << ": a thread outlived the last channel";
  }
}

// Channels waiting for a peer that never comes cost each I/O thread a little time every period;
// with many of them, a channel behind them in its thread's turn still gets its connection steps:
// a client whose connection was lost reconnects, and a new peer reaches a listening channel.
TEST(LoopThreads, ChannelsWaitingForPeersNeverStarveTheOthers) {
  constexpr int kWaiting = 16;  // eight per I/O thread, each waiting a few milliseconds a period
  testsupport::ClientOfRawPeer client;
  ASSERT_TRUE(client.Accept(20000));

  std::vector<CNetSocket*> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(create_rpcwire("127.0.0.1", testsupport::FreeTcpPort(), 0, -1));
    ASSERT_NE(waiting.back(), nullptr);
  }
  // A listening channel made last, and its peer arriving once the others wait in front of it.
  const uint16_t server_port = testsupport::FreeTcpPort();
  CNetSocket* server = create_rpcwire("127.0.0.1", server_port, 0, -1);
  ASSERT_NE(server, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The client's connection is lost: it must connect again, to the next peer the listener takes.
  // (Not by watching it disconnect: it may be connected again before anyone looks.)
  client.peer.Close();
  RawSocket again = client.listener.Accept(20000);
  EXPECT_TRUE(again.valid()) << "the client never connected again";
  EXPECT_TRUE(WaitFor([&] { return rpcwire_is_connected(client.ch) == 1; }, 20000));

  CNetSocket* caller = create_rpcwire("127.0.0.1", server_port, 1, -1);
  ASSERT_NE(caller, nullptr);
  EXPECT_TRUE(WaitFor([&] { return rpcwire_is_connected(server) == 1; }, 20000))
      << "the listening channel never took its peer";
  for (CNetSocket* ch : waiting) release_rpcwire(ch);
  for (CNetSocket* ch : {caller, server}) release_rpcwire(ch);
}
