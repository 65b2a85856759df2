// Faults against the proxy on 127.0.0.1: slow, stalled and silent peers next to working ones,
// connection churn with blocked addresses, stops during calls, and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "frames.h"
#include "proxy/proxy_state.h"
#include "rpcwire.h"
#include "rpcwire_proxy.h"
#include "test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#endif

using testsupport::Encode;
using testsupport::NowMs;
using testsupport::RawFrame;
using testsupport::WaitFor;

namespace {

// The pool's idle threads beyond those it keeps end this long after their last task. Set here,
// before anything in this process uses the pool (which reads it once), so the churn test's wait
// follows its own setting and not the pool's default, and stays short.
constexpr int kPoolIdleMs = 1000;
const testsupport::ScopedEnv g_pool_idle("OSBASE_POOL_IDLE_MS", std::to_string(kPoolIdleMs));

int EchoHandler(CNetFun* rec) {
  return testsupport::EchoParams(rec);
}

int BigHandler(CNetFun* rec) {
  const std::string big(16 << 20, 'b');
  return rec->PushParam(big.data(), static_cast<int>(big.size()));
}

// Holds each call until kGathered calls are inside at once (or 10 s pass): that many pool
// threads run together, more than the pool keeps idle afterwards.
constexpr int kGathered = 8;
std::atomic<int> gathered{0};
int GatherHandler(CNetFun* rec) {
  gathered.fetch_add(1);
  for (int i = 0; i < 2000 && gathered.load() < kGathered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

using testsupport::EchoWorks;

#ifdef _WIN32
// The open handles of this process (its sockets among them), the Windows counterpart of the
// descriptors. GetProcessHandleCount is the plain way, but Wine answers it with 0; the system's
// handle table, filtered by our process id, gives the count there.
int HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) != 0 && count > 0)
    return static_cast<int>(count);
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT back_trace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  constexpr int kExtendedHandleInformation = 64;
  constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < 10; ++i) {
    ULONG needed = 0;
    const LONG status = query(kExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed + (1 << 16)));
      continue;
    }
    if (status != 0) return -1;
    const Table* table = reinterpret_cast<const Table*>(buffer.data());
    int n = 0;
    for (ULONG_PTR e = 0; e < table->count; ++e)
      n += table->entries[e].process_id == GetCurrentProcessId();
    return n;
  }
  return -1;
}
// Blocking socket calls hold a wait handle of their own while they wait (Wine's do), and the
// proxy's thread is always in one: the resting count is the least of a short series, not one
// sample.
int Fds() {
  int least = -1;
  for (int i = 0; i < 100; ++i) {
    const int n = HandleCount();
    if (n >= 0 && (least < 0 || n < least)) least = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return least;
}
#else
int Fds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}
#endif

class ProxyFault : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", dir_.File("s.ini"));
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", dir_.File("j.log"));
    testsupport::WriteFile(dir_.File("s.ini"), "[proxy]\nport = " + std::to_string(port_) +
                                                   "\nip = 0.0.0.0\ndesc = fault\n");
    Start();
  }
  void TearDown() override { proxy_deinit(); }
  void Start() {
    // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
    ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
    ASSERT_EQ(proxy_init(), 0);
    proxy_regist_fun("echo", EchoHandler);
    proxy_regist_fun("big", BigHandler);
    proxy_regist_fun("gather", GatherHandler);
  }
  CNetSocket* Client() {
    CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
    if (ch != nullptr && !WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, 10000)) {
      release_rpcwire(ch);
      return nullptr;
    }
    return ch;
  }
  static RawFrame Request(const std::string& name, int32_t stamp) {
    RawFrame f;
    f.name = name;
    f.time_stamp = stamp;
    f.params = {"x"};
    return f;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_;
  uint16_t port_ = 0;
};

}  // namespace

// A peer trickling one byte every 5 ms, one stalled after a header claiming the largest frame,
// and one sending junk: another peer's calls all work meanwhile, and the trickled call completes.
TEST_F(ProxyFault, SlowAndStalledPeersDoNotHoldUpOthers) {
  testsupport::RawSocket slow, stalled, junk;
  ASSERT_TRUE(slow.Connect(port_));
  ASSERT_TRUE(stalled.Connect(port_));
  ASSERT_TRUE(junk.Connect(port_));
  RawFrame head = Request("echo", 2);
  head.len_override = rpcwire::kMaxFrameLen;
  std::vector<uint8_t> header = Encode(head);
  header.resize(20);
  ASSERT_TRUE(stalled.Send(header));
  ASSERT_TRUE(junk.Send(std::vector<uint8_t>(5000, 0xA5)));

  const std::vector<uint8_t> trickle = Encode(Request("echo", 7));
  std::atomic<bool> trickled{false};
  std::thread slow_peer([&] {
    for (uint8_t b : trickle) {
      if (!slow.Send(&b, 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    trickled = true;
  });
  CNetSocket* ch = Client();
  ASSERT_NE(ch, nullptr);
  int ok = 0;
  for (int i = 0; i < 50; ++i) ok += EchoWorks(ch, "call " + std::to_string(i));
  slow_peer.join();
  EXPECT_EQ(ok, 50);
  EXPECT_TRUE(trickled.load());
  std::vector<uint8_t> reply = slow.Recv(trickle.size(), 10000);
  testsupport::Decoded d;
  size_t used = 0;
  ASSERT_TRUE(testsupport::Decode(reply, &d, &used));
  EXPECT_EQ(d.time_stamp, 7);
  EXPECT_EQ(d.result, 0);
  release_rpcwire(ch);
}

// proxy_deinit while a peer has stopped reading the large replies sent to it must still end.
TEST_F(ProxyFault, DeinitEndsWhileAPeerStopsReadingLargeReplies) {
  testsupport::RawSocket peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) == 1; }, 10000));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer.Send(Encode(Request("big", 10 + i))));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::atomic<bool> stopped{false};
  const int64_t start = NowMs();
  std::thread t([&] {
    proxy_deinit();
    stopped = true;
  });
  const bool in_time = WaitFor([&] { return stopped.load(); }, 10000);
  const int64_t took = NowMs() - start;
  peer.Close();  // unblocks the stuck sends either way, so the test always ends
  t.join();
  std::printf("proxy_deinit with a peer that stopped reading: %s after %lld ms\n",
              in_time ? "ended" : "still blocked", static_cast<long long>(took));
  EXPECT_TRUE(in_time) << "proxy_deinit blocked behind a send that the peer never reads";
}

// proxy_deinit while eight peers call in a loop: the calls fail, nothing crashes, and a new
// start serves the same peers again once they reconnect.
TEST_F(ProxyFault, DeinitDuringCallsThenRestart) {
  constexpr int kPeers = 8;
  std::vector<CNetSocket*> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Client());
    ASSERT_NE(peers.back(), nullptr);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> callers;
  for (CNetSocket* ch : peers) {
    callers.emplace_back([&, ch] {
      for (int i = 0; i < 100000 && !stop.load(); ++i) {
        if (EchoWorks(ch, "loop"))
          ok.fetch_add(1);
        else
          failed.fetch_add(1), std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return ok.load() > 200; }, 20000));
  EXPECT_EQ(proxy_deinit(), 0);
  ASSERT_TRUE(WaitFor([&] { return failed.load() > 0; }, 10000));
  Start();
  for (CNetSocket* ch : peers) {
    EXPECT_TRUE(WaitFor([&] { return EchoWorks(ch, "again"); }, 20000));
  }
  stop = true;
  for (std::thread& t : callers) t.join();
  for (CNetSocket* ch : peers) release_rpcwire(ch);
}

// 1,000 connect-call-disconnect cycles from eight threads, some from a blocked address: every
// call of an allowed peer works, every blocked peer is cut off, and a second round leaves the
// process with no more threads or descriptors than the first.
TEST_F(ProxyFault, ChurnLeavesNothingBehind) {
  ASSERT_EQ(proxy_disconnect("127.0.0.2"), 0);
  auto round = [&](int cycles) {
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = next.fetch_add(1); i < cycles; i = next.fetch_add(1)) {
          if (i % 10 == 9) {
            testsupport::RawSocket blocked;
            if (blocked.ConnectFrom("127.0.0.2", port_) && !blocked.WaitClosed(10000))
              failures.fetch_add(1);
            continue;
          }
          CNetSocket* ch = Client();
          if (ch == nullptr || !EchoWorks(ch, "cycle " + std::to_string(i))) failures.fetch_add(1);
          if (ch != nullptr) release_rpcwire(ch);
        }
      });
    }
    for (std::thread& t : workers) t.join();
    return failures.load();
  };
  // Settled: the proxy has swept every gone peer, and the pool's threads beyond those it keeps
  // idle have ended (kPoolIdleMs after their last task, and a margin).
  auto settle = [&] {
    WaitFor([&] { return get_connected_list(nullptr, 0) == 0; }, 15000);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPoolIdleMs + 2000));
  };
  // The pool first grows beyond the threads it keeps idle, so that after each settling it holds
  // exactly those: otherwise a round that happens to run more callbacks at once than any before
  // leaves one more idle thread, which is no leak (a slow host, or Wine, shows it).
  gathered = 0;
  std::vector<std::thread> gatherers;
  std::atomic<int> gather_failures{0};
  for (int i = 0; i < kGathered; ++i) {
    gatherers.emplace_back([&] {
      CNetSocket* ch = Client();
      CNetFun* rec = ch == nullptr ? nullptr
                                   : rpc_wire(ch, "gather", nullptr, 0, nullptr, 0, nullptr, 0,
                                              nullptr, 0, nullptr, 0, nullptr, 0);
      if (rec == nullptr)
        gather_failures.fetch_add(1);
      else
        free_rpcwire(rec);
      if (ch != nullptr) release_rpcwire(ch);
    });
  }
  for (std::thread& t : gatherers) t.join();
  ASSERT_EQ(gather_failures.load(), 0);
  ASSERT_GE(gathered.load(), kGathered);
  EXPECT_EQ(round(40), 0);
  const int64_t start = NowMs();
  EXPECT_EQ(round(500), 0);
  const int64_t first_ms = NowMs() - start;
  settle();
  const int fds1 = Fds(), threads1 = testsupport::ThreadCount();
  EXPECT_EQ(round(500), 0);
  settle();
#ifdef _WIN32
  // Windows counts handles, and the system makes a few of its own on demand (Winsock and wait
  // helpers, under Wine also its server's), so the count wanders by a handle or two between
  // rounds. A leak per cycle would show as hundreds across a round of 500; allow the wander.
  constexpr int kHandleSlack = 8;
#else
  constexpr int kHandleSlack = 0;
#endif
  WaitFor([&] { return Fds() <= fds1 + kHandleSlack && testsupport::ThreadCount() <= threads1; },
          15000);
  const int fds2 = Fds(), threads2 = testsupport::ThreadCount();
  std::printf(
      "churn: 500 cycles in %lld ms; after round 1: %d fds, %d threads; after round 2: "
      "%d fds, %d threads\n",
      static_cast<long long>(first_ms), fds1, threads1, fds2, threads2);
  EXPECT_LE(fds2, fds1 + kHandleSlack);
  EXPECT_LE(threads2, threads1);
  EXPECT_EQ(get_connected_list(nullptr, 0), 0);
}
