// The proxy service on 127.0.0.1: settings from a real file, discovery over UDP, peers over TCP,
// the message bridge, start and stop, and traces in the journal's real log file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "frames.h"
#include "osbase.h"
#include "proxy/proxy_state.h"
#include "rpcwire.h"
#include "rpcwire_proxy.h"
#include "test_support.h"
#include "trace_capture.h"

using testsupport::ReadFile;
using testsupport::WaitFor;

namespace {

// Set by SecondProxyOnTheHostFailsWithTheBindTrace for the process it starts. Without it,
// ProxyChildProcess.SecondStartFails skips itself, because its expected failure needs another
// process that already runs a proxy.
constexpr const char* kChildEnv = "RPCWIRE_PROXY_CHILD";

// Copies at most four bytes over a zeroed value, so a short string leaves the remaining bytes 0
// and an empty one gives 0. It reads host byte order, as IntParam writes it.
int32_t Int(const std::string& s) {
  int32_t v = 0;
  std::memcpy(&v, s.data(), s.size() < 4 ? s.size() : 4);
  return v;
}

// Echoes its parameters: the registered function of the tests.
int EchoHandler(CNetFun* rec) {
  return testsupport::EchoParams(rec);
}

// One call; the reply's parameters, and the run's result in *result.
std::vector<std::string> Call(CNetSocket* ch, const char* name,
                              const std::vector<std::string>& params, int* result) {
  std::vector<std::string> out;
  CNetFun* rec = malloc_rpcwire(ch, name);
  if (rec == nullptr) {
    *result = ERR_NOT_CONNECTED;
    return out;
  }
  testsupport::PushAll(rec, params);
  *result = rpc_wire_run(rec);
  // Parameters are popped only after a result of 0, so a failed call hands back an empty vector
  // and the test has to look at *result. The record is freed on both outcomes, after its
  // parameters have been copied out.
  if (*result == 0) out = testsupport::PopAll(rec);
  free_rpcwire(rec);
  return out;
}

// The parameter is the value's four bytes in host order and not its digits: 7 becomes 07 00 00 00
// on a little-endian machine.
std::string IntParam(int32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A proxy with its settings in a temporary file and its traces in a temporary log.
class ProxyTest : public ::testing::Test {
 protected:
  // Prepares files and environment but starts nothing, so a test can still rewrite the settings or
  // create channels before it calls Start. The variables must be in place before the first
  // proxy_init, which reads the settings and opens the way to the log.
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    config_ = dir_.File("system.ini");
    log_ = dir_.File("journal.log");
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", config_);
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", log_);
    // Every level: the tests read progress and detail lines from the log.
    level_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_LEVEL", "6");
    WriteSettings("port = " + std::to_string(port_) + "\ndesc = test proxy\nip = 127.0.0.1\n");
  }
  // Channels that a test left open are released while the proxy still runs, and then the proxy is
  // stopped, which is also done after tests that have stopped it themselves.
  void TearDown() override {
    for (CNetSocket* ch : clients_) release_rpcwire(ch);
    proxy_deinit();
    rpcwire::proxy::SetLibraryNamesForTesting(nullptr, nullptr);
  }
  // Replaces the whole file, so a body has to name every key it wants and the others fall back to
  // their defaults. The comment line on top is looked for again by the proxy_set_info test.
  void WriteSettings(const std::string& body) {
    testsupport::WriteFile(config_, "; written by the test\n[proxy]\n" + body);
  }
  void Start() {
    // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
    ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
    ASSERT_EQ(proxy_init(), 0);
    // Registered at every Start because a stop drops the registrations. A test that restarts with
    // proxy_init alone therefore has no "echo".
    ASSERT_EQ(proxy_regist_fun("echo", EchoHandler), 0);
  }
  // Returns without waiting for the connection, so a test calls Connected before it relies on the
  // channel. The channel is noted in clients_ and TearDown releases it.
  CNetSocket* Client() {
    CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, -1);
    if (ch != nullptr) clients_.push_back(ch);
    return ch;
  }
  bool Connected(CNetSocket* ch) {
    return WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, 5000);
  }
  // With no array and a size of 0 the call only counts the connected peers.
  int ConnectedCount() { return get_connected_list(nullptr, 0); }
  // For a channel that must go before the test ends, for instance because its callback uses a
  // local object. The slot is set to null so that TearDown does not release the same channel a
  // second time.
  void Release(CNetSocket* ch) {
    for (auto& c : clients_) {
      if (c == ch) c = nullptr;
    }
    release_rpcwire(ch);
  }

  // Declared ahead of the environment settings that point into it. Members are destroyed in
  // reverse order, so the directory outlives those settings.
  testsupport::TempDir dir_;
  std::string config_, log_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_, level_env_;
  uint16_t port_ = 0;
  std::vector<CNetSocket*> clients_;
};

// Builds the four-byte probe with the low half first, each half in little-endian order:
// Probe(0x1234, 0x1111) gives the bytes 11 11 34 12.
std::vector<uint8_t> Probe(uint16_t high, uint16_t low) {
  const uint32_t v = (static_cast<uint32_t>(high) << 16) | low;
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------------------

TEST_F(ProxyTest, WithoutTheConfigurationLibraryEveryDefaultApplies) {
  ProxyInfo before;
  ASSERT_EQ(proxy_get_info(&before), 0);
  // Only meaningful in a fresh process (each test runs in its own under ctest).
  if (before.port != 0) GTEST_SKIP() << "another test of this process set the info";
  for (char& c : before.desc) EXPECT_EQ(c, 0);  // nothing read before any start
  // The load has to fail under this name, which leaves config_library at -1. The file written by
  // SetUp is then not consulted, and the port below is 9999 and not port_.
  rpcwire::proxy::SetLibraryNamesForTesting("no-such-library-here", nullptr);
  // The start's own reading of the settings, without opening anything on 0.0.0.0:9999.
  rpcwire::proxy::LoadConfigLibrary();
  rpcwire::proxy::ReadSettings();
  EXPECT_EQ(rpcwire::proxy::State().config_library, -1);
  ProxyInfo info;
  ASSERT_EQ(proxy_get_info(&info), 0);
  EXPECT_EQ(info.port, 9999);
  EXPECT_STREQ(info.desc, "Local");
  EXPECT_STREQ(info.ip, "0.0.0.0");
  // The default of -1 held in an unsigned 16-bit field reads as 65535.
  EXPECT_EQ(info.timeout, 65535);
  EXPECT_EQ(proxy_get_info(nullptr), ERR_FAILED);
}

TEST_F(ProxyTest, EachKeyFollowsItsRuleAndAnUnusableOneIsTracedOnce) {
  // Numbers are cut to 16 bits: 70000 - 65536 = 4464, and -1 shows as 65535. So port = 70000 still
  // starts, on 4464, while port = 0 or a word gives 0 and the start fails without a warning. A
  // desc of 31 characters fits; one of 32 is replaced by the default and not shortened.
  struct Case {
    std::string body;
    int init;
    uint16_t port;
    std::string desc, ip;
    uint16_t timeout;
    std::string warning;  // the one warning traced once tracing is up; "" for none
  } cases[] = {
      {"desc = " + std::string(31, 'd'), 0, 9999, std::string(31, 'd'), "0.0.0.0", 65535, ""},
      {"desc = " + std::string(32, 'd'), 0, 9999, "Local", "0.0.0.0", 65535,
       "setting desc has 32 characters, more than 31; using Local"},
      {"timeout = soon", 0, 9999, "Local", "0.0.0.0", 65535,
       "setting timeout = soon is not a number; using -1"},
      {"timeout = 70000\nip = 127.0.0.1", 0, 9999, "Local", "127.0.0.1", 4464,
       "setting timeout = 70000 does not fit in 16 bits; using 4464"},
      {"timeout = 3000\nip = 1.2.3", 0, 9999, "Local", "0.0.0.0", 3000,
       "setting ip = 1.2.3 is not a dotted IPv4 address; using 0.0.0.0"},
      {"port = 70000", 0, 4464, "Local", "0.0.0.0", 65535,
       "setting port = 70000 is not a port number (1-65535); using 4464"},
      {"port = 0", ERR_FAILED, 0, "Local", "0.0.0.0", 65535, ""},
      {"port = none", ERR_FAILED, 0, "Local", "0.0.0.0", 65535, ""},
  };
  // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
  ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
  for (const Case& c : cases) {
    WriteSettings(c.body + "\n");
    // Emptied before each start, so that the searches below see the lines of this case alone.
    testsupport::WriteFile(log_, "");
    EXPECT_EQ(proxy_init(), c.init) << c.body;
    ProxyInfo info;
    proxy_get_info(&info);
    EXPECT_EQ(info.port, c.port) << c.body;
    EXPECT_EQ(info.desc, c.desc) << c.body;
    EXPECT_EQ(info.ip, c.ip) << c.body;
    EXPECT_EQ(info.timeout, c.timeout) << c.body;
    // Needed in every round, since a proxy_init on a running proxy does nothing and the next
    // case's settings would go unread.
    proxy_deinit();
    const std::string log = ReadFile(log_);
    const size_t at = log.find("ReadSettings(Line:");
    if (c.warning.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.body << "\n" << log;
    } else {
      EXPECT_NE(log.find(" L2 "), std::string::npos) << log;
      EXPECT_NE(log.find("File:proxy ReadSettings(Line:"), std::string::npos) << log;
      EXPECT_NE(log.find(c.warning), std::string::npos) << c.body << "\n" << log;
      // Searches on from just behind the first hit, so a second ReadSettings line fails the case.
      EXPECT_EQ(log.find("ReadSettings(Line:", at + 1), std::string::npos) << "traced once\n"
                                                                           << log;
    }
  }
}

TEST_F(ProxyTest, SetInfoChecksItsArgumentsAndWritesFourKeysThatTheNextStartReads) {
  Start();
  // Each refused call puts one field at a bad value and first moves the previous one past its
  // limit: port 1024 then 1025, timeout 1000 then 1001. The result therefore speaks for one field
  // at a time, and a bad address has an error code of its own.
  ProxyInfo next{};
  std::strcpy(next.desc, "renamed");
  std::strcpy(next.ip, "127.0.0.1");
  next.port = 1024;
  next.timeout = 65535;
  EXPECT_EQ(proxy_set_info(&next), ERR_FAILED);  // port too low
  next.port = 1025;
  next.timeout = 1000;
  EXPECT_EQ(proxy_set_info(&next), ERR_FAILED);  // timeout too low
  std::strcpy(next.ip, "300.0.0.1");
  next.timeout = 1001;
  EXPECT_EQ(proxy_set_info(&next), ERR_BAD_IP);
  EXPECT_EQ(proxy_set_info(nullptr), ERR_FAILED);
  // The refused calls must not have touched the running info, so desc is still the text from
  // SetUp.
  ProxyInfo unchanged;
  proxy_get_info(&unchanged);
  EXPECT_STREQ(unchanged.desc, "test proxy");

  std::strcpy(next.ip, "127.0.0.1");
  next.port = static_cast<uint16_t>(port_ + 0);
  next.timeout = 65535;
  ASSERT_EQ(proxy_set_info(&next), 0);
  const std::string saved = ReadFile(config_);
  EXPECT_NE(saved.find("65535"), std::string::npos) << saved;
  // A timeout of 65535 has to be saved as that number and not as -1. The search covers the whole
  // file, so no other setting used in this test may contain the text "-1".
  EXPECT_EQ(saved.find("-1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("renamed"), std::string::npos) << saved;
  EXPECT_NE(saved.find("; written by the test"), std::string::npos);  // comments survive
  // The stop and new start make the values below come from the saved file and not from what
  // proxy_set_info left in memory.
  proxy_deinit();
  ASSERT_EQ(proxy_init(), 0);
  ProxyInfo read_back;
  proxy_get_info(&read_back);
  EXPECT_STREQ(read_back.desc, "renamed");
  EXPECT_EQ(read_back.port, port_);
  EXPECT_EQ(read_back.timeout, 65535);
}

TEST_F(ProxyTest, SetInfoKeepsTextsTerminatedInsideTheirFields) {
  ProxyInfo next;
  // Fills every byte, so desc arrives without a terminating NUL; ip is then made valid again. Of
  // the 32 characters in desc, 31 may remain, because the last byte has to hold the terminator.
  // The proxy need not run for this.
  std::memset(&next, 'x', sizeof next);
  std::strcpy(next.ip, "127.0.0.1");
  next.port = 2000;
  next.timeout = 2000;
  ASSERT_EQ(proxy_set_info(&next), 0);
  ProxyInfo info;
  proxy_get_info(&info);
  EXPECT_EQ(std::strlen(info.desc), 31u);
}

// ---- Discovery --------------------------------------------------------------------------------

TEST_F(ProxyTest, ProbesAreAnsweredWithTheEchoOfTheirHalves) {
  Start();
  testsupport::RawUdp udp;
  // The echo is the sum of both halves cut to 16 bits: 65535 + 1 wraps to 0, and 0x1234 + 0x1111 =
  // 0x2345.
  struct Case {
    uint16_t high, low, echo;
  } cases[] = {{1, 2, 3}, {65535, 1, 0}, {0, 0, 0}, {0x1234, 0x1111, 0x2345}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> probe = Probe(c.high, c.low);
    ASSERT_TRUE(udp.SendTo(rpcwire::proxy::kDiscoveryPort, probe.data(), probe.size()));
    const std::vector<uint8_t> reply = udp.RecvFrom(3000);
    // The reply is laid out as 32 bytes of desc, 16 bytes of ip, two bytes of port at 48 and two
    // bytes of echo at 50, which makes 52.
    ASSERT_EQ(reply.size(), 52u) << c.high << "/" << c.low;
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data()), "test proxy");
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 32), "127.0.0.1");
    EXPECT_EQ(testsupport::Get16(reply, 48), port_);
    EXPECT_EQ(testsupport::Get16(reply, 50), c.echo);
  }
  // A probe is exactly four bytes, and other sizes get no answer. Silence can only be shown by
  // waiting, so each size costs the full 300 ms. The sizes must stay within the five bytes of
  // junk.
  for (size_t size : {3u, 5u, 0u}) {
    const uint8_t junk[5] = {1, 2, 3, 4, 5};
    udp.SendTo(rpcwire::proxy::kDiscoveryPort, junk, size);
    EXPECT_TRUE(udp.RecvFrom(300).empty()) << size;
  }
}

TEST_F(ProxyTest, ReplyNeverMixesOldAndNewInfo) {
  Start();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Two complete infos that differ in both desc and ip, so a reply that joins the desc of one to
    // the ip of the other gives itself away. Zeroed first, they keep a NUL after the 31 letters.
    ProxyInfo a{}, b{};
    std::memset(a.desc, 'A', 31);
    std::memset(b.desc, 'B', 31);
    std::strcpy(a.ip, "127.0.0.1");
    std::strcpy(b.ip, "127.0.0.2");
    a.port = b.port = port_;
    a.timeout = b.timeout = 5000;
    for (int i = 0; i < 2000 && !stop.load(); ++i) proxy_set_info(i % 2 == 0 ? &a : &b);
  });
  testsupport::RawUdp udp;
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const std::vector<uint8_t> probe = Probe(0, static_cast<uint16_t>(i));
    udp.SendTo(rpcwire::proxy::kDiscoveryPort, probe.data(), probe.size());
    const std::vector<uint8_t> reply = udp.RecvFrom(2000);
    // A datagram may get lost, so a missing reply is skipped here. The count at the end still
    // demands at least 16 answers out of 20, so the test cannot pass on silence.
    if (reply.size() != 52) continue;
    ++answered;
    const std::string desc(reinterpret_cast<const char*>(reply.data()), 31);
    const std::string ip(reinterpret_cast<const char*>(reply.data() + 32));
    const bool all_a = desc == std::string(31, 'A') && ip == "127.0.0.1";
    const bool all_b = desc == std::string(31, 'B') && ip == "127.0.0.2";
    // The first probes may be answered before the writer's first change, so the text from the
    // settings file is accepted too.
    const bool initial = desc.rfind("test proxy", 0) == 0;
    EXPECT_TRUE(all_a || all_b || initial) << desc << " " << ip;
  }
  stop = true;
  writer.join();
  EXPECT_GT(answered, 15);
}

// ---- Peers ------------------------------------------------------------------------------------

TEST_F(ProxyTest, PeersAreServedThroughTheRegistry) {
  Start();
  std::vector<CNetSocket*> peers;
  for (int i = 0; i < 3; ++i) {  // one after the other
    peers.push_back(Client());
    ASSERT_TRUE(Connected(peers.back()));
  }
  std::vector<std::thread> late;
  for (int i = 0; i < 3; ++i) peers.push_back(Client());  // at once
  for (CNetSocket* ch : peers) ASSERT_TRUE(Connected(ch));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 6; }, 5000));
  for (CNetSocket* ch : peers) {
    int r;
    auto out = Call(ch, "echo", {"ping"}, &r);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "ping");
  }
  int r;
  Call(peers[0], "nobody", {"x"}, &r);
  EXPECT_EQ(r, ERR_UNSUPPORTED);
  // Names are matched with their case: "Echo" is not the registered "echo".
  Call(peers[0], "Echo", {"x"}, &r);
  EXPECT_EQ(r, ERR_UNSUPPORTED);
  EXPECT_EQ(proxy_regist_fun("echo", EchoHandler), ERR_EXISTS);
  EXPECT_EQ(proxy_regist_fun(nullptr, EchoHandler), ERR_FAILED);
  EXPECT_EQ(proxy_regist_fun("x", nullptr), ERR_FAILED);

  static_assert(sizeof(PeerAddr) == 18, "PeerAddr travels as 18 bytes");
  // The fill pattern shows whether anything is written beyond the stated size. With room for one
  // entry the call returns 1 although six peers are connected; with room for eight it returns 6,
  // and a size of 0 asks for the full count even when an array is given.
  PeerAddr one[2];
  std::memset(one, 0x55, sizeof one);
  EXPECT_EQ(get_connected_list(one, 1), 1);
  EXPECT_STREQ(one[0].ip, "127.0.0.1");
  EXPECT_NE(one[0].port, 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&one[1])[0], 0x55);  // nothing past count
  PeerAddr all[8];
  EXPECT_EQ(get_connected_list(all, 8), 6);
  EXPECT_EQ(get_connected_list(all, 0), 6);
}

TEST_F(ProxyTest, AResentCallRunsOnceOnThePeersChannel) {
  // A handler slower than its caller's resend interval: the copies that arrive while it runs,
  // or after its reply, are not dispatched again.
  static std::atomic<int> runs{0};
  // The counter is static because the handler, passed as a plain function pointer, can capture
  // nothing. It is reset so that a repeated run in the same process starts from 0.
  runs = 0;
  Start();
  ASSERT_EQ(proxy_regist_fun("slow count",
                             [](CNetFun* rec) {
                               runs.fetch_add(1);
                               std::this_thread::sleep_for(std::chrono::milliseconds(500));
                               return EchoHandler(rec);
                             }),
            0);
  // Created directly and not through Client, to resend after 100 ms. The handler takes 500 ms, so
  // several copies go out during one call; the test asks for only two, which leaves room for a
  // slow machine.
  CNetSocket* ch = create_rpcwire("127.0.0.1", port_, 1, 100);
  ASSERT_NE(ch, nullptr);
  clients_.push_back(ch);
  ASSERT_TRUE(Connected(ch));
  testsupport::TraceCapture capture;
  int r;
  auto out = Call(ch, "slow count", {"once"}, &r);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "once");
  EXPECT_GE(capture.Count("slow count(0) repeat call send = ", 5), 2);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ProxyTest, DeadPeersLeaveTheListWithinATurn) {
  Start();
  CNetSocket* a = Client();
  CNetSocket* b = Client();
  ASSERT_TRUE(Connected(a));
  ASSERT_TRUE(Connected(b));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 2; }, 5000));
  Release(a);
  EXPECT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }, 2000));
  // The count above covers connected peers only. This looks at the proxy's own list, where the
  // dead peer's entry has to be gone as well, and takes the lock because the proxy is still
  // working on it.
  rpcwire::proxy::ProxyState& s = rpcwire::proxy::State();
  EXPECT_TRUE(WaitFor(
      [&] {
        rpcwire::ScopedLock guard(s.lock);
        return s.peers.size() == 1;
      },
      2000));
}

TEST_F(ProxyTest, DisconnectBlocksAnAddressAndItsPeers) {
  Start();
  CNetSocket* a = Client();
  CNetSocket* b = Client();
  ASSERT_TRUE(Connected(a));
  ASSERT_TRUE(Connected(b));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 2; }, 5000));
  // A peer from another loopback address is not affected.
  testsupport::RawSocket other;
  ASSERT_TRUE(other.ConnectFrom("127.0.0.2", port_));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 3; }, 5000));

  EXPECT_EQ(proxy_disconnect("1.2.3"), ERR_FAILED);
  EXPECT_EQ(proxy_disconnect("127.0.0.1"), 0);
  EXPECT_EQ(ConnectedCount(), 1);
  // Both channels saw their connection go (they reconnect at once, so the log tells it).
  for (CNetSocket* ch : {a, b}) {
    // Client channels trace into the same log as the proxy, since both live in this process; the
    // connection handle tells the two channels apart.
    const std::string lost = "rpcwire(" + std::to_string(ch->conx_handle) + ") disconn";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(log_).find(lost) != std::string::npos; }, 3000));
  }
  int r;
  Call(a, "echo", {"refused"}, &r);  // reconnects land in the backlog and are closed unserved
  EXPECT_NE(r, 0);
  // The address stays refused: its peers keep trying and are closed at once.
  testsupport::RawSocket again;
  ASSERT_TRUE(again.Connect(port_));
  EXPECT_TRUE(again.WaitClosed(3000));
  EXPECT_EQ(ConnectedCount(), 1);
  EXPECT_EQ(proxy_disconnect("127.0.0.1"), 0);  // repeating changes nothing
  rpcwire::proxy::ProxyState& s = rpcwire::proxy::State();
  {
    rpcwire::ScopedLock guard(s.lock);
    int blocks = 0;
    // An entry with port 0 stands for a blocked address and not for a peer. Blocking the same
    // address twice must leave a single one.
    for (const auto& e : s.peers) blocks += e.port == 0;
    EXPECT_EQ(blocks, 1);
  }
  // Left by the refused "1.2.3" call, the one proxy_disconnect here that does not return 0. The
  // line number is part of the text searched for, so it has to agree with what the proxy writes.
  EXPECT_NE(ReadFile(log_).find("File:proxy proxy_disconnect(Line:280) return:-1000"),
            std::string::npos);
}

TEST_F(ProxyTest, ALostPeersChannelTakesNoOtherPeer) {
  Start();
  ASSERT_EQ(proxy_disconnect("127.0.0.2"), 0);  // blocked before it ever connects
  testsupport::RawSocket first;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }, 5000));
  first.Close();  // the first peer's channel loses its connection
  // A blocked peer connecting now meets only the proxy's current listening handle.
  testsupport::RawSocket blocked;
  ASSERT_TRUE(blocked.ConnectFrom("127.0.0.2", port_));
  EXPECT_TRUE(blocked.WaitClosed(3000));
  testsupport::RawSocket next;
  ASSERT_TRUE(next.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }, 5000));
  PeerAddr entry;
  ASSERT_TRUE(WaitFor(
      [&] { return get_connected_list(&entry, 1) == 1 && entry.port == next.LocalPort(); }, 3000));
  EXPECT_STREQ(entry.ip, "127.0.0.1");
}

// ---- Message bridge ---------------------------------------------------------------------------

namespace {
struct Inbox {
  std::atomic<int> count{0};
  std::string text;  // written before count rises
  int value = 0;
};
// The 42 comes back to the remote caller as the reply's only parameter, which shows that the
// listener's own return value makes the trip.
int LocalListener(const char* text, int value, void* ctx) {
  Inbox* in = static_cast<Inbox*>(ctx);
  in->text = text;
  in->value = value;
  in->count.fetch_add(1);
  return 42;
}

// A subscriber's own process callback for the forwarded "send_messages".
struct Subscriber {
  std::atomic<int> got{0};
  std::atomic<bool> hold{false};
  std::mutex mu;
  std::string text;  // guarded by mu
  int value = 0;     // guarded by mu
  // Returns a copy made under the lock, because a test may ask while the callback is storing a new
  // text on another thread.
  std::string Text() {
    std::lock_guard<std::mutex> guard(mu);
    return text;
  }
  int Value() {
    std::lock_guard<std::mutex> guard(mu);
    return value;
  }
};
int SubscriberCallback(CNetFun* rec, const char* name, void* p) {
  Subscriber* sub = static_cast<Subscriber*>(p);
  if (std::strcmp(name, "send_messages") != 0) return ERR_UNSUPPORTED;
  // One byte more than PopParam may fill, and zeroed, so the text is terminated even when all 256
  // bytes arrive.
  char text[257] = {};
  int32_t value = 0;
  rec->PopParam(text, 256);
  rec->PopParam(&value, 4);
  {
    std::lock_guard<std::mutex> guard(sub->mu);
    sub->text = text;
    sub->value = value;
  }
  // The text is stored before this wait and got rises after it, so a test can see that a delivery
  // has arrived while its answer is still held back. The wait ends by itself after about 600 times
  // 5 ms, or 3 s.
  for (int i = 0; i < 600 && sub->hold.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sub->got.fetch_add(1);
  const int32_t answer = 5;
  rec->PushParam(&answer, 4);
  return 0;
}
}  // namespace

TEST_F(ProxyTest, SendMessagesDeliversIntoTheProxysProcess) {
  Start();
  Inbox inbox;
  ASSERT_EQ(regist_message(LocalListener, &inbox), 0);
  CNetSocket* ch = Client();
  ASSERT_TRUE(Connected(ch));
  int r;
  // A length of 6 sends the terminating NUL along with the five letters.
  auto out = Call(ch, "send_messages", {std::string("hello", 6), IntParam(7)}, &r);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Int(out[0]), 42);
  EXPECT_EQ(inbox.count.load(), 1);
  EXPECT_EQ(inbox.text, "hello");
  EXPECT_EQ(inbox.value, 7);
  // A two-byte value is zero-extended; a 256-byte text without NUL is still terminated.
  Call(ch, "send_messages", {std::string(256, 't'), std::string("\x01\x02", 2)}, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(inbox.text, std::string(256, 't'));
  // The bytes 01 02 are the low half of the value and the upper half is 0, which gives 0x0201, or
  // 513.
  EXPECT_EQ(inbox.value, 0x0201);
  // 257 bytes of text, or no parameters at all, fail and deliver nothing.
  Call(ch, "send_messages", {std::string(257, 'u'), IntParam(1)}, &r);
  EXPECT_EQ(r, ERR_FAILED);
  Call(ch, "send_messages", {}, &r);
  EXPECT_EQ(r, ERR_FAILED);
  EXPECT_EQ(inbox.count.load(), 2);
  // The registration holds the address of the local inbox, so it must end before this scope does.
  unregist_message(LocalListener);
}

TEST_F(ProxyTest, GetErrDescsReturnsTheUnsupportedDescription) {
  Start();
  CNetSocket* ch = Client();
  ASSERT_TRUE(Connected(ch));
  int r;
  auto out = Call(ch, "get_err_descs", {IntParam(ERR_UNSUPPORTED)}, &r);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Int(out[0]), 0);
  const std::string gbk =
      "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xBD\xD3\xBF\xDA\xBB\xF2\xD6\xB8\xC1\xEE.";
  // The reply's text includes its terminating NUL, which a string made from a literal leaves out,
  // so it is added for the comparison.
  EXPECT_EQ(out[1], gbk + std::string(1, '\0'));
  Call(ch, "get_err_descs", {}, &r);
  EXPECT_EQ(r, ERR_FAILED);
}

TEST_F(ProxyTest, SubscribersReceiveLocalMessagesAndOneUnsubscribesAlone) {
  Start();
  Subscriber s1, s2;
  CNetSocket* a = Client();
  CNetSocket* b = Client();
  // The callbacks are set before the channels subscribe, so that the first forwarded message
  // already finds them.
  regist_rpcwire_fun(a, SubscriberCallback, &s1);
  regist_rpcwire_fun(b, SubscriberCallback, &s2);
  ASSERT_TRUE(Connected(a));
  ASSERT_TRUE(Connected(b));
  int r;
  // Called over the channel, this subscribes that channel to the messages sent in the proxy's
  // process. It takes no parameters, because the channel itself is the subscriber.
  auto out = Call(a, "regist_message", {}, &r);
  ASSERT_EQ(r, 0);
  Call(b, "regist_message", {}, &r);
  ASSERT_EQ(r, 0);
  // Each subscriber answers 5; the facility adds the answers up.
  EXPECT_EQ(send_messages(9, "ping"), 10);
  EXPECT_EQ(s1.got.load(), 1);
  EXPECT_EQ(s1.Text(), "ping");
  EXPECT_EQ(s1.Value(), 9);
  EXPECT_EQ(s2.got.load(), 1);
  Call(a, "unregist_message", {}, &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(send_messages(10, "again"), 5);
  EXPECT_EQ(s1.got.load(), 1);
  EXPECT_EQ(s2.got.load(), 2);  // b is still subscribed
  EXPECT_EQ(s2.Text(), "again");
  Release(a);  // their callbacks use s1 and s2, which this scope owns
  Release(b);
}

TEST_F(ProxyTest, DisconnectingASubscriberDuringADeliveryEndsCleanly) {
  Start();
  Subscriber sub;
  sub.hold = true;  // the subscriber sits on the forwarded call
  CNetSocket* a = Client();
  regist_rpcwire_fun(a, SubscriberCallback, &sub);
  ASSERT_TRUE(Connected(a));
  int r;
  Call(a, "regist_message", {}, &r);
  ASSERT_EQ(r, 0);
  // Starts at a value that send_messages is not expected to return here, so the 0 checked below
  // must come from the finished call.
  std::atomic<int> delivered{-1};
  std::thread sender([&] { delivered = send_messages(1, "stuck"); });
  ASSERT_TRUE(WaitFor([&] { return sub.Text() == "stuck"; }, 5000));
  // The delivery is in progress on the channel being destroyed: it must end, not touch freed
  // memory, and nothing may deadlock.
  EXPECT_EQ(proxy_disconnect("127.0.0.1"), 0);
  // The subscriber is still holding its answer at this point, so it is the disconnect that has to
  // end the call. Had the answer got through, the sum would be 5.
  sender.join();
  EXPECT_EQ(delivered.load(), 0);  // the forward failed and counts as 0
  sub.hold = false;
  EXPECT_EQ(send_messages(2, "after"), 0);  // the registration ended with the channel
  Release(a);                               // its callback uses `sub`, which this scope owns
}

// ---- Start and stop ---------------------------------------------------------------------------

TEST_F(ProxyTest, SecondInitIsANoOpAndRestartForgetsRegistrations) {
  Start();
  EXPECT_EQ(proxy_init(), 0);
  CNetSocket* ch = Client();
  ASSERT_TRUE(Connected(ch));
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }, 5000));
  int r;
  Call(ch, "echo", {"x"}, &r);
  EXPECT_EQ(r, 0);
  proxy_deinit();
  EXPECT_TRUE(WaitFor([&] { return rpcwire_is_connected(ch) == 0; }, 3000));  // the peer sees it
  EXPECT_EQ(get_connected_list(nullptr, 0), 0);
  EXPECT_EQ(proxy_disconnect("127.0.0.1"), ERR_INVALID_HANDLE);
  // Calls proxy_init directly because Start would register "echo" again and hide that the stop had
  // dropped it.
  ASSERT_EQ(proxy_init(), 0);
  ASSERT_TRUE(Connected(ch));  // the same client channel reconnects on its own
  Call(ch, "echo", {"x"}, &r);
  EXPECT_EQ(r, ERR_UNSUPPORTED);
  auto out = Call(ch, "get_err_descs", {IntParam(ERR_UNSUPPORTED)}, &r);
  EXPECT_EQ(r, 0);  // the built-ins work at once
  EXPECT_EQ(proxy_deinit(), 0);
  EXPECT_EQ(proxy_deinit(), 0);
}

TEST_F(ProxyTest, TracesReachTheJournalOnlyWhileTheProxyRuns) {
  CNetSocket* early = Client();  // a channel that traces before the proxy starts: nowhere
  (void)early;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ReadFile(log_).empty());
  Start();
  ASSERT_TRUE(Connected(early));
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(log_).find("Connected.") != std::string::npos; }, 3000));
  proxy_deinit();
  // Taken after the stop as the size to compare with. The new channel is created and released
  // before the second reading, so traces from either step would show as growth.
  const size_t size = ReadFile(log_).size();
  CNetSocket* late = create_rpcwire("127.0.0.1", port_, 1, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release_rpcwire(late);
  EXPECT_EQ(ReadFile(log_).size(), size);
}

TEST_F(ProxyTest, SecondProxyOnTheHostFailsWithTheBindTrace) {
  Start();
  // A second proxy_init in this process would be a no-op that returns 0, so the clash over the
  // discovery port needs a process of its own. The child's test result comes back as its exit
  // status.
  const int status = testsupport::RunSelf("ProxyChildProcess.SecondStartFails", kChildEnv, "1");
  EXPECT_EQ(status, 0);
}

TEST(ProxyChildProcess, SecondStartFails) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  // Without the configuration library the child falls back to the default settings and does not
  // depend on the file its parent wrote.
  rpcwire::proxy::SetLibraryNamesForTesting("no-such-library-here", "no-such-library-here");
  // Set up before proxy_init, since the trace it has to catch is written during that call.
  testsupport::TraceCapture capture;
  EXPECT_EQ(proxy_init(), ERR_FAILED);
  EXPECT_TRUE(capture.Has("File:proxy proxy_init(Line:174) bind udp port(30001) return error.", 2));
  // Stopping after a failed start is allowed and reports success.
  EXPECT_EQ(proxy_deinit(), 0);
}
