// The proxy's allow list on 127.0.0.1 with real sockets: peers from admitted and other loopback
// addresses, networks of several sizes, wrong entries, the block list on top, discovery, and a
// storm of refused connections that costs no thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using testsupport::ReadFile;
using testsupport::WaitFor;

namespace {

int EchoHandler(CNetFun* rec) {
  return testsupport::EchoParams(rec);
}

enum class Seen { kServed, kRefused, kNeither };

const char* Name(Seen s) {
  return s == Seen::kServed ? "served" : s == Seen::kRefused ? "refused" : "neither";
}

class AllowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    log_ = dir_.File("journal.log");
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", dir_.File("s.ini"));
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", log_);
    // The refusals are traced as progress, below the journal's default level.
    level_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_LEVEL", "5");
    // An override in the test's own environment would change every case; an empty one is none.
    allow_env_ = std::make_unique<testsupport::ScopedEnv>(rpcwire::proxy::kAllowEnv, "");
  }
  void TearDown() override { proxy_deinit(); }

  // Starts the proxy on 127.0.0.1 with the given "allow" setting (none for null).
  void Start(const char* allow) {
    std::string body = "[proxy]\nip = 127.0.0.1\nport = " + std::to_string(port_) + "\n";
    if (allow != nullptr) body += std::string("allow = ") + allow + "\n";
    testsupport::WriteFile(dir_.File("s.ini"), body);
    // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
    ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
    ASSERT_EQ(proxy_init(), 0);
    ASSERT_EQ(proxy_regist_fun("echo", EchoHandler), 0);
  }

  // Connects from the loopback address `source` and calls echo over the raw socket: served when
  // the reply comes, refused when the proxy closes the connection without one.
  Seen Try(const char* source) {
    testsupport::RawSocket peer;
    // The proxy thread makes its listening socket at its first turn, just after the start.
    if (!WaitFor([&] { return peer.ConnectFrom(source, port_); }, 3000)) return Seen::kNeither;
    testsupport::RawFrame request;
    request.params = {std::string("from ") + source};
    if (!peer.Send(testsupport::Encode(request))) return Seen::kRefused;
    std::vector<uint8_t> pending;
    testsupport::Decoded reply{};
    if (testsupport::ReadFrame(peer, pending, &reply, 5000)) {
      const bool echoed = reply.active == 0 && reply.result == 0 && reply.params.size() == 1 &&
                          reply.params[0] == request.params[0];
      return echoed ? Seen::kServed : Seen::kNeither;
    }
    return peer.WaitClosed(100) ? Seen::kRefused : Seen::kNeither;
  }

  uint64_t Refused() { return rpcwire::proxy::State().refused_not_allowed.load(); }

  // A second loopback address is what lets one host be both an admitted and a refused peer. It
  // is on Linux; a Windows host or Wine may not route it.
  static bool SecondLoopbackWorks() {
    testsupport::RawListener listener;
    testsupport::RawSocket peer;
    return listener.valid() && peer.ConnectFrom("127.0.0.2", listener.port()) &&
           listener.Accept(2000).valid();
  }

  testsupport::TempDir dir_;
  std::string log_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_, level_env_, allow_env_;
  uint16_t port_ = 0;
};

#define REQUIRE_SECOND_LOOPBACK()                                                              \
  if (!SecondLoopbackWorks())                                                                  \
  GTEST_SKIP() << "127.0.0.2 cannot connect to 127.0.0.1 here, so one host cannot be both an " \
                  "admitted and a refused peer"

}  // namespace

TEST_F(AllowTest, AnAdmittedAndARefusedPeerOnOneProxy) {
  REQUIRE_SECOND_LOOPBACK();
  Start("127.0.0.1");
  CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
  ASSERT_NE(ch, nullptr);
  EXPECT_TRUE(WaitFor([&] { return testsupport::EchoWorks(ch, "admitted"); }, 5000));
  EXPECT_EQ(Try("127.0.0.2"), Seen::kRefused);
  EXPECT_EQ(Try("127.0.0.1"), Seen::kServed);
  EXPECT_EQ(Refused(), 1u);
  // The refused peer never had an entry; the admitted channel is the only peer.
  EXPECT_TRUE(WaitFor([] { return get_connected_list(nullptr, 0) == 1; }, 3000));
  PeerAddr peer{};
  ASSERT_EQ(get_connected_list(&peer, 1), 1);
  EXPECT_STREQ(peer.ip, "127.0.0.1");
  release_rpcwire(ch);
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(log_).find("refused 127.0.0.2") != std::string::npos; }, 3000));
}

TEST_F(AllowTest, NetworksOfEverySizeAdmitExactlyTheirAddresses) {
  REQUIRE_SECOND_LOOPBACK();
  struct Case {
    const char* allow;
    Seen first;   // 127.0.0.1
    Seen second;  // 127.0.0.2
  };
  const Case cases[] = {
      {"127.0.0.1/32", Seen::kServed, Seen::kRefused},
      {"127.0.0.2/32", Seen::kRefused, Seen::kServed},
      {"127.0.0.0/8", Seen::kServed, Seen::kServed},
      {"127.0.0.2/31", Seen::kRefused, Seen::kServed},
      {"10.0.0.0/8", Seen::kRefused, Seen::kRefused},
      {"", Seen::kServed, Seen::kServed},  // an empty setting: everyone, as without one
      {nullptr, Seen::kServed, Seen::kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow == nullptr ? "(no setting)" : c.allow);
    Start(c.allow);
    const Seen first = Try("127.0.0.1");
    const Seen second = Try("127.0.0.2");
    EXPECT_EQ(first, c.first) << Name(first);
    EXPECT_EQ(second, c.second) << Name(second);
    proxy_deinit();
  }
}

TEST_F(AllowTest, AWrongEntryIsReportedAndAdmitsNobody) {
  REQUIRE_SECOND_LOOPBACK();
  // Beside a good entry, the wrong one is traced and the good one still admits.
  Start("127.0.0.1, 127.0.0.300");
  EXPECT_EQ(Try("127.0.0.1"), Seen::kServed);
  EXPECT_EQ(Try("127.0.0.2"), Seen::kRefused);
  proxy_deinit();
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("setting allow: entry '127.0.0.300' admits nobody"), std::string::npos) << log;
  // Alone, a wrong entry leaves a list that admits nobody: never everyone.
  Start("127.0.0.1/33");
  EXPECT_EQ(Try("127.0.0.1"), Seen::kRefused);
  EXPECT_EQ(Try("127.0.0.2"), Seen::kRefused);
  EXPECT_EQ(Refused(), 2u);
}

TEST_F(AllowTest, TheBlockListAppliesOnTopOfTheAllowList) {
  REQUIRE_SECOND_LOOPBACK();
  Start("127.0.0.0/8");
  EXPECT_EQ(Try("127.0.0.2"), Seen::kServed);
  ASSERT_EQ(proxy_disconnect("127.0.0.2"), 0);
  EXPECT_EQ(Try("127.0.0.2"), Seen::kRefused);
  EXPECT_EQ(Try("127.0.0.1"), Seen::kServed);
  // Refused by the block list, not by the allow list.
  EXPECT_EQ(Refused(), 0u);
}

TEST_F(AllowTest, TheOverrideVariableReplacesTheSetting) {
  testsupport::ScopedEnv override_env(rpcwire::proxy::kAllowEnv, "127.0.0.1");
  Start("10.0.0.0/8");  // would refuse every loopback peer
  EXPECT_EQ(Try("127.0.0.1"), Seen::kServed);
  proxy_deinit();
  testsupport::ScopedEnv wrong(rpcwire::proxy::kAllowEnv, "localhost");
  Start(nullptr);
  EXPECT_EQ(Try("127.0.0.1"), Seen::kRefused);
  proxy_deinit();
  EXPECT_NE(ReadFile(log_).find("RPCWIRE_PROXY_ALLOW: entry 'localhost' admits nobody"),
            std::string::npos);
}

// An allow setting that is there but cannot be read is never taken for a missing one: the proxy
// does not start, and a level-1 trace says why. The override variable, which replaces the
// setting, still starts it.
TEST_F(AllowTest, AnAllowSettingThatCannotBeReadStopsTheStart) {
  const std::string head = "[proxy]\nip = 127.0.0.1\nport = " + std::to_string(port_) + "\n";
  struct Case {
    const char* what;
    std::string content;  // "<dir>": a directory, "<fifo>": a named pipe
    const char* reason;   // part of the trace
  };
  const Case cases[] = {
    {"control character in the value", head + "allow = 127.0.0.1\x01\n", "line 4 holds a control"},
    {"NUL in the value", head + std::string("allow = 127.0.0.1\0,10.0.0.0/8\n", 31),
     "holds a control"},
    {"carriage return inside the line", head + "allow = 127.0.0.1\r, 10.0.0.1\n",
     "holds a control"},
    {"control character on a repeated line", head + "allow = 127.0.0.1\nallow = 10.0.0.1\x7f\n",
     "line 5 holds a control"},
    {"a line longer than a settings file may be",
     head + "allow = 127.0.0.1" + std::string(1u << 20, ' ') + "\n", "larger than 1 MiB"},
    {"a file over 1 MiB of comments", head + "allow = 127.0.0.1\n" + std::string(1u << 20, '#'),
     "larger than 1 MiB"},
    {"a directory instead of a file", "<dir>", "not a regular file"},
#if !defined(_WIN32)
    {"a named pipe instead of a file", "<fifo>", "not a regular file"},
#endif
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.File("bad" + std::to_string(n++) + ".ini");
    if (c.content == "<dir>") {
      std::filesystem::create_directory(file);
#if !defined(_WIN32)
    } else if (c.content == "<fifo>") {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
#endif
    } else {
      testsupport::WriteFile(file, c.content);
    }
    testsupport::ScopedEnv config("KVSTORE_FILE", file);
    const auto before = std::chrono::steady_clock::now();
    const int r = proxy_init();
    EXPECT_NE(r, 0);
    if (r == 0) proxy_deinit();
    // A pipe nobody writes to must not hold the start.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(rpcwire::proxy::State().running.load(), 0);
    testsupport::RawSocket peer;
    EXPECT_FALSE(peer.ConnectFrom("127.0.0.1", port_)) << "something listens on the port";
    const std::string log = ReadFile(log_);
    const size_t at = log.rfind("setting allow cannot be read (");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line =
        log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
    EXPECT_NE(line.find(" L1 "), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find("the proxy does not start rather than admit every address"),
              std::string::npos)
        << line;
  }
  // The variable's list replaces the setting, so what the file holds no longer decides.
  testsupport::ScopedEnv config("KVSTORE_FILE", dir_.File("bad0.ini"));
  testsupport::ScopedEnv override_env(rpcwire::proxy::kAllowEnv, "127.0.0.1");
  ASSERT_EQ(proxy_init(), 0);
  ASSERT_EQ(proxy_regist_fun("echo", EchoHandler), 0);
  EXPECT_EQ(Try("127.0.0.1"), Seen::kServed);
}

// A list of 10,000 entries on one line: every member is admitted, nothing else, by real peers
// and by the very list the proxy thread consults. A second allow line only warns.
TEST_F(AllowTest, TenThousandEntriesAdmitExactlyTheirMembers) {
  const bool second = SecondLoopbackWorks();
  std::string list = "127.0.0.1, 127.0.0.3";
  for (int i = 0; i < 9998; ++i) {
    list += ", 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7";
  }
  ASSERT_GT(list.size(), 100000u);
  std::string body = "[proxy]\nip = 127.0.0.1\nport = " + std::to_string(port_) +
                     "\nallow = " + list + "\nallow = 127.0.0.2\n";
  testsupport::WriteFile(dir_.File("s.ini"), body);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(proxy_init(), 0);
  const auto took = std::chrono::steady_clock::now() - before;
  RecordProperty(
      "start_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_EQ(proxy_regist_fun("echo", EchoHandler), 0);
  const rpcwire::proxy::AllowList& allow = rpcwire::proxy::State().allow;
  EXPECT_EQ(allow.size(), 10000u);
  EXPECT_TRUE(allow.rejected().empty());
  int members = 0, strangers = 0;
  for (int i = 0; i < 9998; ++i) {
    const std::string a = std::to_string(i / 250) + "." + std::to_string(i % 250);
    members += allow.Admits(("10." + a + ".7").c_str());
    strangers += allow.Admits(("10." + a + ".8").c_str());
  }
  EXPECT_EQ(members, 9998);
  EXPECT_EQ(strangers, 0);
  EXPECT_FALSE(allow.Admits("10.40.0.7"));  // just past the last member
  EXPECT_EQ(Try("127.0.0.1"), Seen::kServed);
  if (second) {
    EXPECT_EQ(Try("127.0.0.3"), Seen::kServed);
    EXPECT_EQ(Try("127.0.0.2"), Seen::kRefused);  // only on the ignored second line
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(log_).find(
                   "setting allow is repeated on line 5 of section [proxy]; only "
                   "its first line counts") != std::string::npos;
      },
      3000))
      << ReadFile(log_);
}

TEST_F(AllowTest, DiscoveryAnswersOnlyAdmittedAddresses) {
  testsupport::RawUdp udp;  // sends from 127.0.0.1
  const uint8_t probe[4] = {2, 0, 1, 0};
  for (const char* allow : {"10.0.0.0/8", "127.0.0.1"}) {
    SCOPED_TRACE(allow);
    Start(allow);
    const bool admitted = std::string(allow) == "127.0.0.1";
    std::vector<uint8_t> reply;
    // A lost datagram is possible even on loopback: a few tries, each with a generous wait.
    for (int i = 0; i < 5 && reply.empty(); ++i) {
      ASSERT_TRUE(udp.SendTo(rpcwire::proxy::kDiscoveryPort, probe, sizeof probe));
      reply = udp.RecvFrom(admitted ? 1000 : 300);
    }
    EXPECT_EQ(reply.size(), admitted ? 52u : 0u);
    proxy_deinit();
  }
}

// 1,000 peers from a refused address, eight at a time: each is closed unserved, none ever holds
// a channel or a thread, and an admitted peer is served throughout.
TEST_F(AllowTest, AThousandRefusedConnectionsCostNoThread) {
  REQUIRE_SECOND_LOOPBACK();
  Start("127.0.0.1");
  CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(WaitFor([&] { return testsupport::EchoWorks(ch, "before"); }, 5000));
  constexpr int kConnections = 1000;
  constexpr int kWorkers = 8;
  std::atomic<int> next{0}, not_closed{0}, most_threads{0};
  std::atomic<bool> done{false};
  const int threads_before = testsupport::ThreadCount();
  ASSERT_GT(threads_before, 0);
  std::thread sampler([&] {
    while (!done.load()) {
      const int n = testsupport::ThreadCount();
      int seen = most_threads.load();
      while (n > seen && !most_threads.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      // One peer left open is the failure: no point in waiting out the rest.
      for (int i = next.fetch_add(1); i < kConnections && not_closed.load() == 0;
           i = next.fetch_add(1)) {
        testsupport::RawSocket peer;
        if (!peer.ConnectFrom("127.0.0.2", port_) || !peer.WaitClosed(10000)) not_closed++;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  done = true;
  sampler.join();
  RecordProperty("threads_before", threads_before);
  RecordProperty("threads_most", most_threads.load());
  EXPECT_EQ(not_closed.load(), 0);
  EXPECT_EQ(Refused(), static_cast<uint64_t>(kConnections));
  // The test's own threads (workers, sampler) are the only ones added; a channel per refused
  // peer would have added hundreds.
  EXPECT_LE(most_threads.load(), threads_before + kWorkers + 1 + 4)
      << "threads before: " << threads_before;
  EXPECT_TRUE(testsupport::EchoWorks(ch, "after"));
  EXPECT_EQ(get_connected_list(nullptr, 0), 1);
  // A thousand refusals are one trace a second, not a thousand.
  const std::string log = ReadFile(log_);
  size_t traces = 0;
  for (size_t at = log.find("not in the allow list"); at != std::string::npos;
       at = log.find("not in the allow list", at + 1))
    ++traces;
  EXPECT_GE(traces, 1u);
  EXPECT_LT(traces, 100u);
  release_rpcwire(ch);
}
