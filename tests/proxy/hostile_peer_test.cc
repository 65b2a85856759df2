// Crowds, storms and hostile peers against a proxy on 127.0.0.1: none of them may deny the
// service to a well-behaved peer, and none may make the proxy hold memory, threads or
// descriptors that its peers' bytes do not justify.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "child_process.h"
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
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

// The sanitizers' allocators keep freed memory in quarantine: resident memory says nothing then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RPCWIRE_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RPCWIRE_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef RPCWIRE_TEST_SANITIZED_ALLOCATOR
#define RPCWIRE_TEST_SANITIZED_ALLOCATOR 0
#endif

using testsupport::EchoWorks;
using testsupport::Encode;
using testsupport::NowMs;
using testsupport::RawFrame;
using testsupport::RawSocket;
using testsupport::WaitFor;

namespace {

int EchoHandler(CNetFun* rec) {
  return testsupport::EchoParams(rec);
}

// Memory of this process in KiB: resident, and address space (committed memory on Windows,
// where reserving alone costs nothing that another process could miss).
struct Memory {
  long long resident_kib = -1;
  long long space_kib = -1;
};

Memory ReadMemory() {
  Memory m;
#if defined(__GLIBC__)
  // Memory that was freed but that the allocator keeps for reuse counts as given back: what is
  // measured is what the code still holds.
  malloc_trim(0);
#endif
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    m.resident_kib = static_cast<long long>(pmc.WorkingSetSize / 1024);
    m.space_kib = static_cast<long long>(pmc.PagefileUsage / 1024);
  }
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long long kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") m.resident_kib = kib;
    if (key == "VmSize:") m.space_kib = kib;
  }
#endif
  return m;
}

// A subscriber's answer to each bridged message.
int AnswerOne(CNetFun* rec, const char*, void*) {
  char text[257] = {};
  int32_t value = 0;
  rec->PopParam(text, 256);
  rec->PopParam(&value, 4);
  const int32_t one = 1;
  return rpcwire_push_param(rec, &one, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                            0);
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", dir_.File("s.ini"));
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", dir_.File("j.log"));
    testsupport::WriteFile(dir_.File("s.ini"),
                           "[proxy]\nport = " + std::to_string(port_) +
                               "\nip = 0.0.0.0\ndesc = hostile\n" +
                               "deliver_wait = " + std::to_string(DeliverWaitMs()) + "\n");
    // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
    ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
    ASSERT_EQ(proxy_init(), 0);
    proxy_regist_fun("echo", EchoHandler);
  }
  void TearDown() override { proxy_deinit(); }
  virtual int DeliverWaitMs() const { return 500; }

  CNetSocket* Client() {
    CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
    if (ch != nullptr && !WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, 20000)) {
      release_rpcwire(ch);
      return nullptr;
    }
    return ch;
  }
  // Milliseconds from a new peer's connect to its first answered echo, -1 when none within 20 s.
  int64_t FirstEchoMs() {
    const int64_t start = NowMs();
    CNetSocket* ch = Client();
    if (ch == nullptr) return -1;
    const bool ok = WaitFor([&] { return EchoWorks(ch, "first"); }, 20000);
    const int64_t took = NowMs() - start;
    release_rpcwire(ch);
    return ok ? took : -1;
  }
  // A raw peer that subscribes to the bridged messages (and, unless the test reads it, never
  // answers them); `pending` keeps what it received beyond the subscription's answer.
  void SubscribeRaw(RawSocket* peer, std::vector<uint8_t>* pending) {
    ASSERT_TRUE(peer->Connect(port_));
    RawFrame subscribe;
    subscribe.name = "regist_message";
    subscribe.time_stamp = 1;
    ASSERT_TRUE(peer->Send(Encode(subscribe)));
    testsupport::Decoded answer;
    ASSERT_TRUE(testsupport::ReadFrame(*peer, *pending, &answer, 10000));
    ASSERT_EQ(answer.result, 0);
  }
  // Raw connections that the proxy has taken on as peers.
  std::vector<RawSocket> Crowd(int n) {
    const int before = get_connected_list(nullptr, 0);
    std::vector<RawSocket> crowd(static_cast<size_t>(n));
    for (RawSocket& s : crowd) EXPECT_TRUE(s.Connect(port_));
    EXPECT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) >= before + n; }, 60000))
        << "peers listed: " << get_connected_list(nullptr, 0) << " of " << before + n;
    return crowd;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_;
  uint16_t port_ = 0;
};

}  // namespace

// A storm of connections, each of a kind that used to cost the proxy a turn of its own: peers
// that close at once, peers that stay idle, peers stalled in the middle of a header. A new peer
// is served promptly all the same (a paced proxy took a tenth of a second per earlier peer).
TEST_F(Hostile, NewPeerIsServedPromptlyAfterAConnectionStorm) {
  struct Case {
    const char* what;
    int peers;
    std::vector<uint8_t> sent;  // what each peer sends before it goes quiet
    bool close;                 // whether it closes right after
  };
  RawFrame head;
  std::vector<uint8_t> partial = Encode(head);
  partial.resize(7);
  const Case cases[] = {{"connect and close", 300, {}, true},
                        {"idle", 200, {}, false},
                        {"half a header, then silence", 200, partial, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RawSocket> storm(static_cast<size_t>(c.peers));
    for (RawSocket& s : storm) {
      ASSERT_TRUE(s.Connect(port_));
      if (!c.sent.empty()) s.Send(c.sent);
      if (c.close) s.Close();
    }
    const int64_t first = FirstEchoMs();
    std::printf("%s x%d: new peer's first echo after %lld ms\n", c.what, c.peers,
                static_cast<long long>(first));
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 10000) << "admission waits behind the storm";
    for (RawSocket& s : storm) s.Close();
    EXPECT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) == 0; }, 20000));
  }
}

// Hundreds of peers that vanish together: their teardown does not hold up the next peer, and
// every one of them leaves the list.
TEST_F(Hostile, MassVanishingDoesNotHoldUpAdmission) {
  std::vector<RawSocket> crowd = Crowd(200);
  ASSERT_EQ(get_connected_list(nullptr, 0), 200);
  for (RawSocket& s : crowd) s.Close();
  const int64_t first = FirstEchoMs();
  std::printf("200 peers vanished: new peer's first echo after %lld ms\n",
              static_cast<long long>(first));
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 5000);
  EXPECT_TRUE(WaitFor([&] { return get_connected_list(nullptr, 0) == 0; }, 20000));
}

// A subscriber that never answers the messages bridged to it, while other peers send messages:
// a well-behaved peer's calls keep working, every send_messages call ends within about one
// delivery bound, and a well-behaved subscriber's answers are still counted.
TEST_F(Hostile, MuteSubscriberHoldsNoThreadsAndDeniesNothing) {
  RawSocket mute;
  std::vector<uint8_t> pending;
  ASSERT_NO_FATAL_FAILURE(SubscribeRaw(&mute, &pending));

  CNetSocket* good = Client();
  ASSERT_NE(good, nullptr);
  regist_rpcwire_fun(good, AnswerOne, nullptr);
  CNetFun* rec = rpc_wire(good, "regist_message", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                          nullptr, 0, nullptr, 0);
  ASSERT_NE(rec, nullptr);
  free_rpcwire(rec);

  constexpr int kSenders = 12;
  constexpr int kMessages = 3;
  std::atomic<int> sent{0}, counted{0};
  std::atomic<int64_t> slowest{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      CNetSocket* ch = Client();
      if (ch == nullptr) return;
      const char text[] = "flood";
      const int32_t value = 3;
      for (int i = 0; i < kMessages; ++i) {
        const int64_t start = NowMs();
        CNetFun* r = rpc_wire(ch, "send_messages", text, sizeof text, &value, 4, nullptr, 0,
                              nullptr, 0, nullptr, 0, nullptr, 0);
        const int64_t took = NowMs() - start;
        int64_t seen = slowest.load();
        while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
        }
        if (r == nullptr) continue;
        int32_t sum = -1;
        rpcwire_pop_param(r, &sum, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        free_rpcwire(r);
        sent.fetch_add(1);
        counted.fetch_add(sum == 1);
      }
      release_rpcwire(ch);
    });
  }
  CNetSocket* caller = Client();
  ASSERT_NE(caller, nullptr);
  int echoes = 0, echoed = 0;
  std::thread stopper([&] {
    for (std::thread& t : senders) t.join();
    flooding = false;
  });
  for (int i = 0; i < 100000 && flooding.load(); ++i) {
    ++echoes;
    echoed += EchoWorks(caller, "during " + std::to_string(i));
  }
  stopper.join();
  std::printf("mute subscriber: %d/%d messages answered with 1, slowest %lld ms; echoes %d/%d\n",
              counted.load(), sent.load(), static_cast<long long>(slowest.load()), echoed, echoes);
  EXPECT_EQ(sent.load(), kSenders * kMessages);
  EXPECT_EQ(counted.load(), sent.load()) << "the answering subscriber was not counted";
  EXPECT_GT(echoes, 0);
  EXPECT_EQ(echoed, echoes);
  // Each message waits for the mute subscriber at most the 0.5 s bound.
  EXPECT_LT(slowest.load(), 8000);

  release_rpcwire(caller);
  release_rpcwire(good);
}

// A subscriber's deliveries held for as long as the setting allows (here: for the whole test).
class HostileLongWait : public Hostile {
 protected:
  int DeliverWaitMs() const override { return 600000; }
};

// A burst of messages on one connection while a mute subscriber holds every delivery slot it
// has: exactly the bound's worth reach it and wait, every other message is dropped for it and
// answered without waiting, and the held ones end when the subscriber goes away. Counts only,
// no clock: the held deliveries cannot end by themselves within the test.
TEST_F(HostileLongWait, BurstBeyondAMuteSubscribersBoundIsAnsweredWithoutWaitingForIt) {
  constexpr int kBound = rpcwire::proxy::kMaxDeliveriesInFlight;
  constexpr int kBurst = 2 * kBound;
  RawSocket mute;
  std::vector<uint8_t> at_mute;
  ASSERT_NO_FATAL_FAILURE(SubscribeRaw(&mute, &at_mute));
  testsupport::Decoded answer;

  RawSocket burst;
  ASSERT_TRUE(burst.Connect(port_));
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kBurst; ++i) {
    RawFrame f;
    f.name = "send_messages";
    f.id = static_cast<uint16_t>(i);
    f.time_stamp = 100 + i;
    f.params = {std::string("burst", 6), std::string(4, '\0')};
    const std::vector<uint8_t> one = Encode(f);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(burst.Send(bytes));

  // The deliveries that reached the mute subscriber: exactly its bound, no more.
  int delivered = 0;
  while (delivered < kBound && testsupport::ReadFrame(mute, at_mute, &answer, 20000)) {
    EXPECT_EQ(answer.name, "send_messages");
    ++delivered;
  }
  // The dropped ones: answered while the held deliveries still wait.
  std::vector<uint8_t> at_burst;
  int answered = 0;
  testsupport::Decoded reply;
  while (answered < kBurst - kBound && testsupport::ReadFrame(burst, at_burst, &reply, 20000)) {
    ++answered;
  }
  EXPECT_EQ(delivered, kBound);
  EXPECT_EQ(answered, kBurst - kBound) << "messages beyond the bound waited for the subscriber";
  // Nothing more either way for longer than the default delivery bound of 3 s: the setting held
  // the deliveries, and no delivery beyond the bound was made.
  EXPECT_FALSE(testsupport::ReadFrame(mute, at_mute, &answer, 3500))
      << "a delivery beyond the bound";
  EXPECT_FALSE(testsupport::ReadFrame(burst, at_burst, &reply, 100))
      << "a held delivery ended before the subscriber answered or left";

  // The subscriber goes away: every held delivery ends, and its message is answered.
  mute.Close();
  while (answered < kBurst && testsupport::ReadFrame(burst, at_burst, &reply, 20000)) ++answered;
  EXPECT_EQ(answered, kBurst) << "a delivery stayed held after its subscriber left";
}

// A hundred peers each claim the largest frame in a header and send nothing more: the proxy's
// memory grows by what they sent, not by what they claimed. A large frame still works after.
TEST_F(Hostile, ClaimedLengthWithoutBodyCostsOnlyWhatArrived) {
  std::vector<RawSocket> crowd = Crowd(100);
  // Settled: every peer's worker is running and has received once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Memory before = ReadMemory();
  RawFrame claim;
  claim.len_override = rpcwire::kMaxFrameLen;
  std::vector<uint8_t> head = Encode(claim);
  head.resize(64);
  for (RawSocket& s : crowd) ASSERT_TRUE(s.Send(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Memory after = ReadMemory();
  std::printf("100 claims of %d bytes: resident %+lld KiB, address space %+lld KiB\n",
              rpcwire::kMaxFrameLen, after.resident_kib - before.resident_kib,
              after.space_kib - before.space_kib);
  ASSERT_GE(before.space_kib, 0);
  EXPECT_LT(after.resident_kib - before.resident_kib, 32 * 1024);
  EXPECT_LT(after.space_kib - before.space_kib, 64 * 1024);

  CNetSocket* ch = Client();
  ASSERT_NE(ch, nullptr);
  EXPECT_TRUE(EchoWorks(ch, std::string(6 << 20, 'L')));
  release_rpcwire(ch);
}

// After one large echo the buffers that grew for it go back to their base size once the
// channels are idle: the proxy's by themselves (a raw peer sends the call and then stays quiet;
// resident memory returns to within 10 MiB), a caller's at its next call.
TEST_F(Hostile, BuffersReturnToBaseSizeAfterALargeCall) {
  constexpr int kBig = 40 << 20;
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(port_));
  std::vector<uint8_t> pending;
  testsupport::Decoded reply;
  RawFrame warm;
  warm.time_stamp = 1;
  warm.params = {"warm"};
  ASSERT_TRUE(raw.Send(Encode(warm)));
  ASSERT_TRUE(testsupport::ReadFrame(raw, pending, &reply, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Memory before = ReadMemory();
  Memory peak;
  {
    RawFrame big;
    big.time_stamp = 2;
    big.params = {std::string(kBig, 'B')};
    ASSERT_TRUE(raw.Send(Encode(big)));
    ASSERT_TRUE(testsupport::ReadFrame(raw, pending, &reply, 60000));
    EXPECT_EQ(reply.time_stamp, 2);
    peak = ReadMemory();
    reply = testsupport::Decoded{};
    pending.clear();
    pending.shrink_to_fit();
  }
  // The largest buffer of the proxy's peer channels, read under their locks.
  auto proxy_largest = [] {
    rpcwire::proxy::ProxyState& state = rpcwire::proxy::State();
    rpcwire::ScopedLock proxy_guard(state.lock);
    int most = 0;
    for (const rpcwire::proxy::PeerEntry& e : state.peers) {
      if (e.channel == nullptr) continue;
      rpcwire::ScopedLock guard(e.channel->lock);
      most = std::max(most, static_cast<int>(e.channel->capacity));
      for (const CNetFun& rec : e.channel->callee_slots)
        most = std::max(most, static_cast<int>(rec.capacity));
    }
    return most;
  };
  EXPECT_TRUE(WaitFor([&] { return proxy_largest() <= rpcwire::kBufferStep; }, 10000))
      << "a buffer of the proxy stays at " << proxy_largest() << " bytes";
  const bool proxy_back =
      WaitFor([&] { return ReadMemory().resident_kib - before.resident_kib < 10 * 1024; },
              RPCWIRE_TEST_SANITIZED_ALLOCATOR ? 0 : 10000);
  const Memory proxy_after = ReadMemory();
  std::printf(
      "40 MiB echo from a raw peer: resident %lld KiB before, %lld at the peak, %lld after\n",
      before.resident_kib, peak.resident_kib, proxy_after.resident_kib);
  EXPECT_GT(peak.resident_kib - before.resident_kib, 40 * 1024) << "the echo did not grow";
#if RPCWIRE_TEST_SANITIZED_ALLOCATOR
  static_cast<void>(proxy_back);
#else
  EXPECT_TRUE(proxy_back) << "the proxy stays " << proxy_after.resident_kib - before.resident_kib
                          << " KiB above where it was";
#endif

  // The caller's side, in its buffers: resident memory of this process also holds what the
  // allocator keeps of the test's own large strings.
  CNetSocket* ch = Client();
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(EchoWorks(ch, std::string(kBig, 'C')));
  auto largest = [&] {
    rpcwire::ScopedLock guard(ch->lock);
    int most = ch->capacity;
    for (const CNetFun& rec : ch->caller_slots)
      most = std::max(most, static_cast<int>(rec.capacity));
    return most;
  };
  EXPECT_GT(largest(), kBig) << "the echo did not grow the caller's buffers";
  ASSERT_TRUE(EchoWorks(ch, "small"));  // the caller's record is taken again
  EXPECT_TRUE(WaitFor([&] { return largest() <= rpcwire::kBufferStep; }, 10000))
      << "a caller's buffer stays at " << largest() << " bytes";
  release_rpcwire(ch);
}

// Peers that call the proxy and never get called back cost it no caller records; the peer the
// proxy delivers messages to gets them with the first delivery, after idling, and is answered.
TEST_F(Hostile, IdlePeersKeepNoCallerRecordsUntilTheProxyCallsThem) {
  constexpr int kPeers = 100;
  std::vector<CNetSocket*> peers;
  for (int i = 0; i < kPeers; ++i) {
    CNetSocket* ch = Client();
    ASSERT_NE(ch, nullptr) << "peer " << i;
    peers.push_back(ch);
    EXPECT_TRUE(EchoWorks(ch, "peer " + std::to_string(i))) << "peer " << i;
  }
  // The proxy's peer channels: how many there are, and how many have made caller records.
  auto proxy_channels = [](int* with_records) {
    rpcwire::proxy::ProxyState& state = rpcwire::proxy::State();
    rpcwire::ScopedLock proxy_guard(state.lock);
    int n = 0;
    *with_records = 0;
    for (const rpcwire::proxy::PeerEntry& e : state.peers) {
      if (e.channel == nullptr) continue;
      ++n;
      *with_records += e.channel->caller_slots.get() != nullptr;
    }
    return n;
  };
  int with_records = -1;
  EXPECT_GE(proxy_channels(&with_records), kPeers);
  EXPECT_EQ(with_records, 0) << "peers that were only called keep caller records";
  for (CNetSocket* ch : peers) EXPECT_NE(ch->caller_slots.get(), nullptr) << "a caller has none";

  // One of the idle peers subscribes, another sends: the proxy calls out to the subscriber.
  CNetSocket* subscriber = peers[7];
  regist_rpcwire_fun(subscriber, AnswerOne, nullptr);
  CNetFun* rec = rpc_wire(subscriber, "regist_message", nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                          0, nullptr, 0, nullptr, 0);
  ASSERT_NE(rec, nullptr);
  free_rpcwire(rec);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    const char text[] = "after idling";
    const int32_t value = i;
    CNetFun* r = rpc_wire(peers[40], "send_messages", text, sizeof text, &value, 4, nullptr, 0,
                          nullptr, 0, nullptr, 0, nullptr, 0);
    ASSERT_NE(r, nullptr) << "message " << i;
    int32_t answered = -1;
    rpcwire_pop_param(r, &answered, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    free_rpcwire(r);
    EXPECT_EQ(answered, 1) << "message " << i << " was not delivered and answered";
  }
  EXPECT_GE(proxy_channels(&with_records), kPeers);
  EXPECT_EQ(with_records, 1) << "only the subscriber's channel was called out on";
  for (CNetSocket* ch : peers) release_rpcwire(ch);
}

// A flood of probes from one address draws replies only within that address's budget, while a
// prober elsewhere that probes a few times a second is answered every time.
TEST_F(Hostile, ProbeRepliesAreBudgetedPerSource) {
  const uint8_t probe[4] = {1, 0, 2, 0};
  // A count, not a time: on a loaded machine (and under Wine) the flooder's pauses last longer
  // and a fixed window would hold too few probes to tell a budget from a slow responder.
  constexpr int kFlood = 1000;
  constexpr int64_t kDeadlineMs = 30000;
  std::atomic<bool> flooding{true}, flood_done{false};
  std::atomic<int> flood_sent{0}, flood_answered{0};
  const int64_t start = NowMs();
  std::thread flooder([&] {
    testsupport::RawUdp udp("127.0.0.2");
    std::thread counter([&] {
      while (flooding.load()) flood_answered += udp.RecvFrom(50).size() == 52;
    });
    for (int i = 0; i < kFlood && NowMs() - start < kDeadlineMs; ++i) {
      flood_sent += udp.SendTo(rpcwire::proxy::kDiscoveryPort, probe, sizeof probe);
      // A few thousand a second, a hundred times the budget: a flood faster than the responder
      // can read (under Wine, for one) would lose the other prober's probes in the socket's
      // queue, which no reply budget can prevent.
      if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flood_done = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flooding = false;
    counter.join();
  });
  testsupport::RawUdp ordinary;
  int asked = 0, answered = 0;
  while ((asked < 2 || !flood_done.load()) && NowMs() - start < kDeadlineMs) {
    ++asked;
    ordinary.SendTo(rpcwire::proxy::kDiscoveryPort, probe, sizeof probe);
    answered += ordinary.RecvFrom(1000).size() == 52;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  flooder.join();
  const double seconds = static_cast<double>(NowMs() - start) / 1000.0;
  std::printf("probe flood: %d sent, %d answered in %.1f s; ordinary prober %d/%d\n",
              flood_sent.load(), flood_answered.load(), seconds, answered, asked);
  ASSERT_GE(flood_sent.load(), kFlood / 2);
  // A burst of 20, then 20 a second, and some slack for the clock.
  EXPECT_LE(flood_answered.load(), 20 + static_cast<int>(20 * seconds) + 10);
  EXPECT_GT(flood_answered.load(), 0);
#ifdef _WIN32
  // Under Wine a datagram from a socket bound to 127.0.0.2 arrives from 127.0.0.1, so the two
  // probers share one budget there and the ordinary one is refused with the flood. Once the
  // flood has stopped and its budget has filled again, ordinary probing is answered every time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  asked = answered = 0;
  for (int i = 0; i < 4; ++i) {
    ++asked;
    ordinary.SendTo(rpcwire::proxy::kDiscoveryPort, probe, sizeof probe);
    answered += ordinary.RecvFrom(1000).size() == 52;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
#endif
  EXPECT_EQ(answered, asked);
}

// Descriptor exhaustion, in a child process with a lowered RLIMIT_NOFILE that runs the proxy:
// while every descriptor is taken it keeps serving its peers and does not spin, and once
// descriptors are free it accepts again.
#ifdef _WIN32
TEST(HostileLimits, DescriptorExhaustion) {
  GTEST_SKIP() << "Windows has no per-process descriptor limit to lower; sockets are handles";
}
#else
namespace {
constexpr const char* kChildPortEnv = "RPCWIRE_HOSTILE_FD_PORT";
constexpr int kSpareDescriptors = 24;  // beyond those the child holds once its proxy runs

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// Processor time of a process so far, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}
}  // namespace

// The child: a proxy with few descriptors to spare, until the parent kills it (60 s at most).
TEST(HostileLimitsChildProcess, ProxyWithFewDescriptors) {
  const char* port = std::getenv(kChildPortEnv);
  if (port == nullptr) GTEST_SKIP() << "run by DescriptorExhaustion in a child process";
  testsupport::TempDir dir;
  testsupport::ScopedEnv config("KVSTORE_FILE", dir.File("s.ini"));
  testsupport::ScopedEnv log("JOURNAL_FILE", dir.File("j.log"));
  testsupport::WriteFile(dir.File("s.ini"),
                         std::string("[proxy]\nport = ") + port + "\nip = 0.0.0.0\n");
  ASSERT_EQ(proxy_init(), 0);
  proxy_regist_fun("echo", EchoHandler);
  const rlim_t limit = static_cast<rlim_t>(OpenDescriptors() + kSpareDescriptors);
  rlimit lowered{limit, limit};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  proxy_deinit();
}

TEST(HostileLimits, DescriptorExhaustion) {
  const uint16_t port = testsupport::FreeTcpPort();
  auto child = testsupport::StartSelf("HostileLimitsChildProcess.ProxyWithFewDescriptors",
                                      kChildPortEnv, std::to_string(port));
  ASSERT_TRUE(child != nullptr && child->started());
  auto client = [&] {
    CNetSocket* ch = create_rpcwire("127.0.0.1", port, 1, -1);
    if (ch != nullptr && !WaitFor([&] { return EchoWorks(ch, "hello"); }, 20000)) {
      release_rpcwire(ch);
      return static_cast<CNetSocket*>(nullptr);
    }
    return ch;
  };
  CNetSocket* served = client();
  ASSERT_NE(served, nullptr);
  // Twice as many peers as the child has descriptors to spare: the rest wait in its backlog.
  std::vector<RawSocket> crowd(2 * kSpareDescriptors);
  for (RawSocket& s : crowd) ASSERT_TRUE(s.Connect(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One more peer, which the exhausted proxy cannot take yet: its call waits in the backlog.
  RawSocket waiting;
  ASSERT_TRUE(waiting.Connect(port));
  RawFrame call;
  call.time_stamp = 42;
  call.params = {"waited"};
  ASSERT_TRUE(waiting.Send(Encode(call)));
  std::vector<uint8_t> pending;
  testsupport::Decoded reply;
  EXPECT_FALSE(testsupport::ReadFrame(waiting, pending, &reply, 1000))
      << "the descriptors were not exhausted";

  const long long cpu_before = CpuTicks(static_cast<pid_t>(child->pid()));
  const int64_t start = NowMs();
  int echoes = 0, echoed = 0;
  while (NowMs() - start < 2000) {
    ++echoes;
    echoed += EchoWorks(served, "exhausted");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long long cpu_ticks = CpuTicks(static_cast<pid_t>(child->pid())) - cpu_before;
  const double busy = static_cast<double>(cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                      (static_cast<double>(NowMs() - start) / 1000.0);
  std::printf("descriptors exhausted: echoes %d/%d, the proxy busy %.0f%% of one core\n", echoed,
              echoes, busy * 100);
  EXPECT_EQ(echoed, echoes);
  EXPECT_LT(busy, 0.5) << "the proxy spins on a listener it cannot accept from";

  for (RawSocket& s : crowd) s.Close();
  ASSERT_TRUE(testsupport::ReadFrame(waiting, pending, &reply, 20000))
      << "the waiting peer was not accepted after descriptors were freed";
  EXPECT_EQ(reply.time_stamp, 42);
  EXPECT_EQ(reply.result, 0);
  CNetSocket* later = client();
  EXPECT_NE(later, nullptr) << "no new peer accepted after descriptors were freed";
  if (later != nullptr) release_rpcwire(later);
  release_rpcwire(served);
}
#endif
