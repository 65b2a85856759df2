// Channels over TLS ("tls:" before the address) between real channels on 127.0.0.1, with
// certificates made by scripts/make-test-ca.sh: what goes through, byte for byte and under load;
// who is refused, how fast and with what reason; and material that is missing.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "frames.h"
#include "netfun/net_socket.h"
#include "netfun/send_queue.h"
#include "netfun/tls_configs.h"
#include "netfun/tls_link.h"
#include "rpcwire.h"
#include "test_support.h"
#include "trace_capture.h"
#if defined(RPCWIRE_TLSENGINE_BUILT)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_pump.h"
#endif

namespace {

using testsupport::NowMs;
using testsupport::TraceCapture;
using testsupport::WaitFor;

// Every wait of a test ends by this bound, far beyond what a loaded machine needs.
constexpr int kWaitMs = 30000;

const std::string& CertDir() {
  return testsupport::TestCertDir(RPCWIRE_SOURCE_DIR);
}

using testsupport::HaveOpenssl;

// Where certificates can be made at run time and the engine's test pump runs (not in the
// Windows build: there the engine's own tests run with certificates made by the build).
#if defined(RPCWIRE_TLSENGINE_BUILT)
#define NEED_CERTS()                                                                           \
  do {                                                                                         \
    if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not on PATH: no certificates"; \
    ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";                       \
  } while (0)
#else
#define NEED_CERTS()                                                                       \
  GTEST_SKIP()                                                                             \
      << "Windows build: these tests make certificates with bash at run time, and Wine's " \
         "SChannel has no TLS 1.3 and no server side"
#endif

// Settings with a section "tls" of the given lines ("key = value", files relative to CertDir()).
struct Material {
  const char* ca;    // file, or null
  const char* cert;  // base name: its .pem and .key; or null
  const char* name;  // or null
};

std::string TlsSection(const Material& m) {
  std::string s = "[tls]\n";
  if (m.ca == nullptr && m.cert == nullptr && m.name == nullptr) return s;
  const std::string d = CertDir() + "/";
  if (m.ca != nullptr) s += "ca = " + d + m.ca + "\n";
  if (m.cert != nullptr) {
    s += "cert = " + d + m.cert + ".pem\n";
    s += "key = " + d + m.cert + ".key\n";
  }
  if (m.name != nullptr) s += std::string("name = ") + m.name + "\n";
  return s;
}

int EchoCallback(CNetFun* rec, const char*, void*) {
  return testsupport::EchoParams(rec);
}

class TlsChannel : public ::testing::Test {
 protected:
  void TearDown() override {
    for (CNetSocket* ch : channels_) release_rpcwire(ch);
  }

  // A channel made with `settings` as the settings file; null when create_rpcwire refused it.
  CNetSocket* Make(const std::string& settings, const char* address, int client) {
    const std::string file = dir_.File("s" + std::to_string(files_++) + ".ini");
    testsupport::WriteFile(file, settings);
    testsupport::ScopedEnv env("KVSTORE_FILE", file);
    CNetSocket* ch = create_rpcwire(address, port_, client, -1);
    if (ch != nullptr) channels_.push_back(ch);
    return ch;
  }
  CNetSocket* Listener(const Material& m, bool tls = true) {
    CNetSocket* ch = Make(TlsSection(m), tls ? "tls:127.0.0.1" : "127.0.0.1", 0);
    if (ch != nullptr) regist_rpcwire_fun(ch, EchoCallback, nullptr);
    return ch;
  }
  CNetSocket* Client(const Material& m, bool tls = true) {
    return Make(TlsSection(m), tls ? "tls:127.0.0.1" : "127.0.0.1", 1);
  }
  // Gives the channel up before the test ends (it is then no longer released by TearDown).
  void Release(CNetSocket* ch) {
    channels_.erase(std::remove(channels_.begin(), channels_.end(), ch), channels_.end());
    release_rpcwire(ch);
  }

  testsupport::TempDir dir_;
  uint16_t port_ = testsupport::FreeTcpPort();
  int files_ = 0;
  std::vector<CNetSocket*> channels_;
};

// Calls "echo" with `params`; true when exactly they come back within a generous bound.
bool EchoAll(CNetSocket* ch, const std::vector<std::string>& params) {
  constexpr int kCallBoundMs = 120000;
  CNetFun* rec = malloc_rpcwire(ch, "echo");
  if (rec == nullptr) return false;
  bool ok = testsupport::PushAll(rec, params) == 0 && ch->RunFun(rec->id, kCallBoundMs) == 0 &&
            testsupport::PopAll(rec) == params;
  free_rpcwire(rec);
  return ok;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(TlsChannel, EchoesParametersByteForByteAndServes64CallersAtOnce) {
  NEED_CERTS();
  TraceCapture traces;
  ASSERT_NE(Listener({nullptr, "server", nullptr}), nullptr);
  CNetSocket* client = Client({"ca.pem", nullptr, nullptr});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(client) == 1; }, kWaitMs));
  EXPECT_TRUE(traces.Has("TLS handshake in"));

  // Sizes around the engine's record and buffer sizes, every byte value, empty parameters.
  std::string all_bytes(256, '\0');
  for (int i = 0; i < 256; ++i) all_bytes[static_cast<size_t>(i)] = static_cast<char>(i);
  const std::vector<std::vector<std::string>> cases = {
      {"x"},
      {all_bytes},
      {"", "a", ""},
      {Pattern(16383, 1)},
      {Pattern(16384, 2)},
      {Pattern(16385, 3)},
      {Pattern(32768, 4), Pattern(7, 5)},
      {Pattern(300000, 6)},
      {Pattern(10, 7), Pattern(20000, 8), Pattern(0, 9), Pattern(40000, 10), "end", all_bytes},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(EchoAll(client, cases[i])) << "case " << i;

  // 64 callers at once, each with its own parameters, many calls each.
  constexpr int kCallers = 64;
  constexpr int kCalls = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        const size_t size = static_cast<size_t>(1 + (t * 977 + c * 131) % 5000);
        if (EchoAll(client, {Pattern(size, static_cast<unsigned>(t * 1000 + c))})) ++good;
      }
    });
  }
  for (std::thread& th : callers) th.join();
  EXPECT_EQ(good.load(), kCallers * kCalls);
  EXPECT_EQ(rpcwire_is_connected(client), 1);
}

TEST_F(TlsChannel, A64MiBParameterGoesBothWays) {
  NEED_CERTS();
  ASSERT_NE(Listener({nullptr, "server", nullptr}), nullptr);
  CNetSocket* client = Client({"ca.pem", nullptr, nullptr});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(client) == 1; }, kWaitMs));
  const std::string big = Pattern(64u << 20, 42);
  EXPECT_TRUE(EchoAll(client, {big}));
  // The connection still carries small calls afterwards.
  EXPECT_TRUE(EchoAll(client, {"after"}));
}

// A client certificate under a listener that requires one (it was given a CA): admitted with
// one from that CA.
TEST_F(TlsChannel, AListenerWithACaAdmitsItsClients) {
  NEED_CERTS();
  ASSERT_NE(Listener({"ca.pem", "server", nullptr}), nullptr);
  CNetSocket* client = Client({"ca.pem", "client", nullptr});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(client) == 1; }, kWaitMs));
  EXPECT_TRUE(EchoAll(client, {Pattern(1000, 3)}));
}

// Each refusal: the client is never connected, its calls find no connection, the client traces
// the reason at level 2, and it backs off instead of retrying every period.
TEST_F(TlsChannel, RefusedPeersFailWithTheirReasonAndBackOff) {
  NEED_CERTS();
  struct Case {
    const char* what;
    Material listener;
    Material client;
    const char* reason;  // in the client's level-2 trace
    // The listener judges the client's certificate: in TLS 1.3 the client's own handshake is
    // complete by then, and it learns of the refusal at its first read.
    bool judged_by_listener;
  };
  const Case cases[] = {
      {"wrong CA",
       {nullptr, "server", nullptr},
       {"other-ca.pem", nullptr, nullptr},
       "unknown CA",
       false},
      {"name mismatch (address)",
       {nullptr, "other-name", nullptr},
       {"ca.pem", nullptr, nullptr},
       "name mismatch",
       false},
      {"name mismatch (name set)",
       {nullptr, "server", nullptr},
       {"ca.pem", nullptr, "elsewhere.test"},
       "name mismatch",
       false},
      {"expired", {nullptr, "expired", nullptr}, {"ca.pem", nullptr, nullptr}, "expired", false},
      {"no client certificate",
       {"ca.pem", "server", nullptr},
       {"ca.pem", nullptr, nullptr},
       "no client certificate",
       true},
      {"client certificate of another CA",
       {"ca.pem", "server", nullptr},
       {"ca.pem", "other-client", nullptr},
       "unknown CA",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture traces;
    port_ = testsupport::FreeTcpPort();
    CNetSocket* listener = Listener(c.listener);
    ASSERT_NE(listener, nullptr);
    CNetSocket* client = Client(c.client);
    ASSERT_NE(client, nullptr);
    const int64_t start = NowMs();
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const testsupport::TraceLine& l : traces.Lines())
            if (l.level == 2 && l.text.find(c.reason) != std::string::npos) return true;
          return false;
        },
        kWaitMs))
        << "no level-2 trace with \"" << c.reason << "\"";
    // Watched for 1.6 s: a client retrying every period would fail 30 times; backing off from
    // 100 ms it fails at most 5 times (100 + 200 + 400 + 800 ms), a loaded machine fewer.
    const int64_t watch_from = NowMs();
    bool connected = false;
    while (NowMs() - watch_from < 1600) {
      if (rpcwire_is_connected(client) == 1) {
        // A client refused after its own handshake completed (TLS 1.3) is connected briefly
        // until the refusal arrives; it must never carry a call.
        connected = true;
        EXPECT_FALSE(EchoAll(client, {"must not pass"}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!c.judged_by_listener) {
      EXPECT_FALSE(connected);
    }
    EXPECT_EQ(malloc_rpcwire(client, "echo") == nullptr || rpcwire_is_connected(client) == 0, true);
    // The client's traces name the listener's address and port (the listener's name the peer).
    const std::string listener_at = "with 127.0.0.1:" + std::to_string(port_) + " ";
    int failures = 0;
    for (const testsupport::TraceLine& l : traces.Lines())
      if (l.level == 2 && l.text.find(c.reason) != std::string::npos &&
          l.text.find(listener_at) != std::string::npos)
        ++failures;
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 7) << "after " << NowMs() - start << " ms";
    Release(client);
    Release(listener);
  }
}

TEST_F(TlsChannel, APlainClientIsRefusedAtOnceByATlsListener) {
  NEED_CERTS();
  TraceCapture traces;
  CNetSocket* listener = Listener({nullptr, "server", nullptr});
  ASSERT_NE(listener, nullptr);
  CNetSocket* client = Client({nullptr, nullptr, nullptr}, false);
  ASSERT_NE(client, nullptr);
  // The plain client connects over TCP, sends its call, and the listener closes at once.
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(client) == 1; }, kWaitMs));
  CNetFun* rec = malloc_rpcwire(client, "echo");
  if (rec != nullptr) {
    const int64_t start = NowMs();
    EXPECT_EQ(client->RunFun(rec->id, kWaitMs), ERR_NOT_CONNECTED);
    // Far below the handshake bound: nothing waited for a timeout.
    EXPECT_LT(NowMs() - start, 1500);
    free_rpcwire(rec);
  }
  EXPECT_TRUE(WaitFor([&] { return traces.Has("not TLS on a TLS listener, closed", 2); }, kWaitMs));
  EXPECT_EQ(rpcwire_is_connected(listener), 0);
}

TEST_F(TlsChannel, ATlsClientOfAPlainListenerFailsAtTheHandshakeBound) {
  NEED_CERTS();
  TraceCapture traces;
  CNetSocket* listener = Listener({nullptr, nullptr, nullptr}, false);
  ASSERT_NE(listener, nullptr);
  const int64_t start = NowMs();
  CNetSocket* client = Client({"ca.pem", nullptr, nullptr});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitFor([&] { return traces.Has("did not answer the TLS handshake within 2000 ms"); },
                      kWaitMs));
  const int64_t took = NowMs() - start;
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 15000);
  EXPECT_TRUE(traces.Has("127.0.0.1:" + std::to_string(port_) + " did not answer", 2));
  // Never a plain channel instead.
  EXPECT_EQ(rpcwire_is_connected(client), 0);
  EXPECT_EQ(malloc_rpcwire(client, "echo"), nullptr);
}

// A stop during a handshake the peer never answers ends within the usual bound.
TEST_F(TlsChannel, AStopEndsAStalledHandshake) {
  NEED_CERTS();
  testsupport::RawListener silent;
  ASSERT_TRUE(silent.valid());
  port_ = silent.port();
  TraceCapture traces;
  CNetSocket* client = Client({"ca.pem", nullptr, nullptr});
  ASSERT_NE(client, nullptr);
  testsupport::RawSocket peer = silent.Accept(kWaitMs);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(WaitFor([&] { return traces.Has("TLS handshake begins"); }, kWaitMs));
  const int64_t start = NowMs();
  Release(client);
  EXPECT_LT(NowMs() - start, 1000);
}

// Calls back to back on four pairs while every writer that found the queue empty pauses before
// its last look at it: the next reply is queued behind that writer meanwhile (its task still
// holds the writer's role, so the call goes to another task after a millisecond), and nothing
// but that last look sends it. With one caller per pair no later frame comes to carry it out; with
// three, one does sooner or later, and every call must still complete.
TEST_F(TlsChannel, SmallCallsBackToBackAllComplete) {
  NEED_CERTS();
  struct Case {
    int callers_per_pair;
    int calls;
  };
  const Case cases[] = {{1, 60}, {3, 40}};
  constexpr int kPairs = 4;
  constexpr int kPauseMs = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callers_per_pair);
    TraceCapture traces;
    std::vector<CNetSocket*> clients;
    for (int p = 0; p < kPairs; ++p) {
      port_ = testsupport::FreeTcpPort();
      ASSERT_NE(Listener({nullptr, "server", nullptr}), nullptr);
      clients.push_back(Client({"ca.pem", nullptr, nullptr}));
      ASSERT_NE(clients.back(), nullptr);
    }
    for (CNetSocket* cl : clients)
      ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(cl) == 1; }, kWaitMs));
    rpcwire::SetTlsLastLookPauseForTesting(kPauseMs);
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kPairs * c.callers_per_pair; ++t) {
      callers.emplace_back([&, t] {
        const std::string payload = Pattern(16 + static_cast<size_t>(t), static_cast<unsigned>(t));
        for (int i = 0; i < c.calls; ++i) {
          // A reply left behind fails its call at the send-stall bound.
          if (!EchoAll(clients[static_cast<size_t>(t % kPairs)], {payload})) return;
          ++good;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    rpcwire::SetTlsLastLookPauseForTesting(0);
    EXPECT_EQ(good.load(), kPairs * c.callers_per_pair * c.calls);
    EXPECT_FALSE(traces.Has("stalled"));
    for (CNetSocket* cl : clients) EXPECT_EQ(rpcwire_is_connected(cl), 1);
    for (CNetSocket* ch : std::vector<CNetSocket*>(channels_)) Release(ch);
  }
}

#if defined(RPCWIRE_TLSENGINE_BUILT)
// A connection of this test's own to 127.0.0.1:port, non-blocking, or -1.
int ConnectRaw(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer of the engine's own asks the listening channel for new keys: the channel answers at
// once, whether or not it has a frame to send, and calls go on under the new keys.
TEST_F(TlsChannel, AListenerAnswersKeyUpdatesOnItsOwn) {
  NEED_CERTS();
  ASSERT_NE(Listener({nullptr, "server", nullptr}), nullptr);
  const std::string ca = CertDir() + "/ca.pem";
  tlse_options o{};
  o.role = TLSE_CLIENT;
  o.ca_file = ca.c_str();
  tlse_config* config = nullptr;
  char why[512];
  ASSERT_EQ(tlse_config_create(&o, &config, why, sizeof why), 0) << why;
  tlse_session* s = nullptr;
  ASSERT_EQ(tlse_session_create(config, "127.0.0.1", &s, why, sizeof why), 0) << why;
  int fd = -1;
  // The listener takes its peer once its I/O thread has the listening socket up.
  ASSERT_TRUE(WaitFor([&] { return (fd = ConnectRaw(port_)) >= 0; }, kWaitMs));
  {
    tlstest::Side side(s, fd, NowMs() + kWaitMs);
    ASSERT_EQ(side.Handshake(), 0) << tlse_reason(s);
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      // The KeyUpdate alone: no frame of the channel's would carry the answer out.
      ASSERT_EQ(tlse_key_update(s), 0);
      ASSERT_EQ(side.Drain(), 0);
      tlse_info info{};
      EXPECT_EQ(side.PumpUntil(
                    [&] {
                      tlse_session_info(s, &info);
                      return info.key_updates_recv >= round;
                    },
                    10000),
                0)
          << "the channel did not answer KeyUpdate " << round;
      // A call under the new keys, byte for byte.
      testsupport::RawFrame request;
      request.id = static_cast<uint16_t>(round);
      request.time_stamp = 100 + round;
      request.params = {Pattern(static_cast<size_t>(5000 * round), static_cast<unsigned>(round))};
      const std::vector<uint8_t> bytes = testsupport::Encode(request);
      ASSERT_EQ(side.WriteAll(bytes.data(), bytes.size()), 0);
      std::vector<uint8_t> reply(bytes.size());
      ASSERT_EQ(side.ReadExactly(reply.data(), reply.size()), 0) << tlse_reason(s);
      testsupport::Decoded d;
      size_t used = 0;
      ASSERT_TRUE(testsupport::Decode(reply, &d, &used));
      EXPECT_EQ(d.active, 0);
      EXPECT_EQ(d.result, 0);
      ASSERT_EQ(d.params.size(), 1u);
      EXPECT_EQ(d.params[0], request.params[0]);
    }
  }
  ::close(fd);
  tlse_session_free(s);
  tlse_config_free(config);
}
#endif

#if defined(RPCWIRE_TLSENGINE_BUILT)
// A TLS client of the engine's own on a raw connection to the fixture's port, for tests that
// watch what the channel puts on the wire.
struct RawTlsClient {
  tlse_config* config = nullptr;
  tlse_session* session = nullptr;
  int fd = -1;
  std::string error;
  explicit RawTlsClient(uint16_t port) {
    const std::string ca = CertDir() + "/ca.pem";
    tlse_options o{};
    o.role = TLSE_CLIENT;
    o.ca_file = ca.c_str();
    char why[512] = "";
    if (tlse_config_create(&o, &config, why, sizeof why) != 0 ||
        tlse_session_create(config, "127.0.0.1", &session, why, sizeof why) != 0) {
      error = why;
      return;
    }
    // The listener takes its peer once its I/O thread has the listening socket up.
    if (!WaitFor([&] { return (fd = ConnectRaw(port)) >= 0; }, kWaitMs)) error = "no connection";
  }
  ~RawTlsClient() {
    if (fd >= 0) ::close(fd);
    tlse_session_free(session);
    tlse_config_free(config);
  }
  bool ok() const { return error.empty(); }
};

// One echo call of the raw client, byte for byte: "" or what went wrong.
std::string RawEcho(tlstest::Side& side, tlse_session* s, uint16_t id, const std::string& param) {
  testsupport::RawFrame request;
  request.id = id;
  request.time_stamp = 100u + id;
  request.params = {param};
  const std::vector<uint8_t> bytes = testsupport::Encode(request);
  if (side.WriteAll(bytes.data(), bytes.size()) != 0) return "write failed";
  std::vector<uint8_t> reply(bytes.size());
  const int r = side.ReadExactly(reply.data(), reply.size());
  if (r != 0) return "read failed (" + std::to_string(r) + "): " + tlse_reason(s);
  testsupport::Decoded d;
  size_t used = 0;
  if (!testsupport::Decode(reply, &d, &used)) return "reply not a frame";
  if (d.result != 0 || d.params.size() != 1 || d.params[0] != param) return "reply differs";
  return "";
}

// Two channel links of one process in a handshake over a real connection, for tests of what a
// link seals.
struct LinkPair {
  std::unique_ptr<rpcwire::TlsLink> client;
  std::unique_ptr<rpcwire::TlsLink> server;
  tlstest::SocketPair sockets;
  // Moves ciphertext both ways until neither side has anything to send or receive.
  void Pump() {
    for (int round = 0, idle = 0; round < 200 && idle < 3; ++round) {
      bool moved = false;
      for (auto [link, fd] :
           {std::pair{client.get(), sockets.client}, std::pair{server.get(), sockets.server}}) {
        link->TakeAll();
        if (link->SendOut(fd) > 0) moved = true;
        if (link->OutEmpty()) link->ResetOut();
        const long n = ::recv(fd, link->in() + link->in_used,
                              static_cast<size_t>(rpcwire::TlsLink::kInSize - link->in_used), 0);
        if (n > 0) {
          link->in_used += static_cast<int>(n);
          moved = true;
        }
      }
      idle = moved ? 0 : idle + 1;
      if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool Handshake() {
    std::string why;
    if (!client->NewSession(0, &why) || !server->NewSession(0, &why)) return false;
    const int64_t until = NowMs() + kWaitMs;
    int rc_client = TLSE_WANT_INPUT, rc_server = TLSE_WANT_INPUT;
    while ((rc_client != 0 || rc_server != 0) && NowMs() < until) {
      for (auto [link, rc] :
           {std::pair{client.get(), &rc_client}, std::pair{server.get(), &rc_server}}) {
        if (link->FeedHeld() < 0) return false;
        *rc = link->Handshake();
        if (*rc < 0 && *rc != TLSE_WANT_INPUT && *rc != TLSE_WANT_OUTPUT) return false;
      }
      Pump();
    }
    // As the I/O thread does once a handshake is complete: the data path's buffers.
    return rc_client == 0 && rc_server == 0 && client->GrowForData() && server->GrowForData();
  }
  // The plaintext the server opens, until `size` bytes came or the wait ends.
  std::string Receive(size_t size) {
    std::string got;
    char buffer[65536];
    const int64_t until = NowMs() + kWaitMs;
    while (got.size() < size && NowMs() < until) {
      Pump();
      for (;;) {
        if (server->FeedHeld() < 0) return got;
        const int r = server->Read(buffer, sizeof buffer);
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
      }
    }
    return got;
  }
};

// The frames of one pass share records: small ones are gathered into a record's worth, large ones
// are sealed where they lie, and the peer opens every byte in order.
TEST_F(TlsChannel, FramesOfOnePassShareRecords) {
  NEED_CERTS();
  LinkPair pair;
  {
    const std::string file = dir_.File("pair-client.ini");
    testsupport::WriteFile(file, TlsSection({"ca.pem", nullptr, nullptr}));
    testsupport::ScopedEnv env("KVSTORE_FILE", file);
    pair.client.reset(rpcwire::TlsLink::Make(true, "127.0.0.1"));
  }
  {
    const std::string file = dir_.File("pair-server.ini");
    testsupport::WriteFile(file, TlsSection({nullptr, "server", nullptr}));
    testsupport::ScopedEnv env("KVSTORE_FILE", file);
    pair.server.reset(rpcwire::TlsLink::Make(false, "127.0.0.1"));
  }
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.sockets.Open());
  ASSERT_TRUE(pair.Handshake());
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // of the frames of one pass
    long records;               // most records they may take
  };
  const Case cases[] = {
      {"64 small frames", std::vector<size_t>(64, 100), 1},
      {"small frames past one record", std::vector<size_t>(40, 1000), 3},
      {"a record's worth exactly", {16000, 384}, 1},
      {"small, large, small", {10, 40000, 10, 10}, 4},
      {"one large frame", {48 * 1024}, 3},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> frames;
    std::vector<rpcwire::loop::Chunk> chunks;
    std::string expected;
    for (size_t size : c.sizes) frames.push_back(Pattern(size, seed++));
    for (const std::string& f : frames) {
      chunks.push_back({reinterpret_cast<const uint8_t*>(f.data()), f.size()});
      expected += f;
    }
    const long before = pair.client->RecordsSealed();
    const long sealed = pair.client->Seal(chunks.data(), static_cast<int>(chunks.size()));
    ASSERT_EQ(sealed, static_cast<long>(expected.size()));
    EXPECT_LE(pair.client->RecordsSealed() - before, c.records);
    EXPECT_GE(pair.client->RecordsSealed() - before, 1);
    EXPECT_EQ(pair.Receive(expected.size()), expected);
  }
}

// Our own stop of a connected channel ends its TLS session in order: the peer reads a
// close_notify, not a bare end of the connection. A stop while the peer reads nothing and the
// socket is full still ends at once: the alert is left out then, never waited for.
TEST_F(TlsChannel, AStoppedChannelEndsItsSessionWithACloseNotify) {
  NEED_CERTS();
  struct Case {
    const char* what;
    size_t unread;  // bytes of a reply the peer leaves unread when the channel stops
  };
  const Case cases[] = {{"idle after a call", 0}, {"peer not reading a 24 MiB reply", 24u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_ = testsupport::FreeTcpPort();
    CNetSocket* listener = Listener({nullptr, "server", nullptr});
    ASSERT_NE(listener, nullptr);
    RawTlsClient raw(port_);
    ASSERT_TRUE(raw.ok()) << raw.error;
    tlstest::Side side(raw.session, raw.fd, NowMs() + kWaitMs);
    ASSERT_EQ(side.Handshake(), 0) << tlse_reason(raw.session);
    EXPECT_EQ(RawEcho(side, raw.session, 1, Pattern(3000, 1)), "");
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(listener) == 1; }, kWaitMs));
    if (c.unread > 0) {
      testsupport::RawFrame request;
      request.id = 2;
      request.params = {Pattern(c.unread, 2)};
      const std::vector<uint8_t> bytes = testsupport::Encode(request);
      ASSERT_EQ(side.WriteAll(bytes.data(), bytes.size()), 0);
      // The reply fills both sockets' buffers and the channel's writer waits for room.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const int64_t start = NowMs();
    Release(listener);
    EXPECT_LT(NowMs() - start, 2000);
    const int end = side.ReadUntilClosed();
    if (c.unread == 0) {
      EXPECT_EQ(end, 0) << "no close_notify: " << end << " " << tlse_reason(raw.session);
    } else {
      // Whole records and a close_notify (the socket was full between records), or the end of
      // the connection in a record; never an alert spliced into a record, which the peer would
      // find corrupt.
      EXPECT_TRUE(end == 0 || end == tlstest::kPeerGone) << end << " " << tlse_reason(raw.session);
    }
  }
}
#endif

#if defined(RPCWIRE_TLSENGINE_BUILT)
// KeyUpdates in the middle of traffic: the peer has 48 calls in flight, asks for new keys halfway
// through sending them, and reads the replies that the listener's tasks write at the same time
// as its I/O thread answers the KeyUpdate. Every reply comes back byte for byte, under the keys
// of the moment, round after round.
TEST_F(TlsChannel, KeyUpdatesAmidManyCallsInFlight) {
  NEED_CERTS();
  ASSERT_NE(Listener({nullptr, "server", nullptr}), nullptr);
  RawTlsClient raw(port_);
  ASSERT_TRUE(raw.ok()) << raw.error;
  tlstest::Side side(raw.session, raw.fd, NowMs() + kWaitMs);
  ASSERT_EQ(side.Handshake(), 0) << tlse_reason(raw.session);
  constexpr int kInFlight = 48;
  constexpr int kRounds = 4;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> params(kInFlight);
    for (int id = 0; id < kInFlight; ++id) {
      testsupport::RawFrame request;
      request.id = static_cast<uint16_t>(id);
      request.time_stamp = round * 1000 + id;
      params[static_cast<size_t>(id)] = Pattern(static_cast<size_t>(100 + (id * 4099) % 30000),
                                                static_cast<unsigned>(round * 100 + id));
      request.params = {params[static_cast<size_t>(id)]};
      const std::vector<uint8_t> bytes = testsupport::Encode(request);
      ASSERT_EQ(side.WriteAll(bytes.data(), bytes.size()), 0) << tlse_reason(raw.session);
      if (id == kInFlight / 2) {
        ASSERT_EQ(tlse_key_update(raw.session), 0);
        ASSERT_EQ(side.Drain(), 0);
      }
    }
    std::vector<bool> answered(kInFlight, false);
    for (int n = 0; n < kInFlight; ++n) {
      std::vector<uint8_t> reply(20);
      ASSERT_EQ(side.ReadExactly(reply.data(), reply.size()), 0) << tlse_reason(raw.session);
      const uint32_t len =
          static_cast<uint32_t>(reply[8]) | (static_cast<uint32_t>(reply[9]) << 8) |
          (static_cast<uint32_t>(reply[10]) << 16) | (static_cast<uint32_t>(reply[11]) << 24);
      ASSERT_GE(len, 20u);
      ASSERT_LT(len, 1u << 20);
      reply.resize(len + 4);
      ASSERT_EQ(side.ReadExactly(reply.data() + 20, reply.size() - 20), 0)
          << tlse_reason(raw.session);
      testsupport::Decoded d;
      size_t used = 0;
      ASSERT_TRUE(testsupport::Decode(reply, &d, &used));
      ASSERT_LT(d.id, kInFlight);
      EXPECT_FALSE(answered[d.id]) << "id " << d.id << " answered twice";
      answered[d.id] = true;
      EXPECT_EQ(d.result, 0);
      ASSERT_EQ(d.params.size(), 1u);
      EXPECT_EQ(d.params[0], params[d.id]) << "id " << d.id;
    }
    tlse_info info{};
    tlse_session_info(raw.session, &info);
    // The listener answered each request for new keys with its own KeyUpdate.
    EXPECT_GE(info.key_updates_recv, round);
  }
}
#endif

TEST_F(TlsChannel, MissingOrUnusableMaterialMakesNoChannel) {
  NEED_CERTS();
  const std::string d = CertDir() + "/";
  const std::string loose_key = dir_.File("loose.key");
  testsupport::WriteFile(loose_key, testsupport::ReadFile(d + "server.key"));
#if !defined(_WIN32)
  ::chmod(loose_key.c_str(), 0644);
#endif
  struct Case {
    const char* what;
    int client;
    std::string settings;
    std::string named;  // in the level-1 trace
  };
  const Case cases[] = {
      {"client without ca", 1, "[tls]\n", "setting ca of section tls is missing"},
      {"listener without cert", 0, "[tls]\nkey = " + d + "server.key\n", "setting cert"},
      {"listener without key", 0, "[tls]\ncert = " + d + "server.pem\n", "setting key"},
      {"client cert without key", 1, "[tls]\nca = " + d + "ca.pem\ncert = " + d + "client.pem\n",
       "setting key"},
      {"no settings at all", 1, "", "setting ca"},
      {"ca file missing", 1, "[tls]\nca = " + d + "nowhere.pem\n", "nowhere.pem"},
      {"key readable by others", 0, "[tls]\ncert = " + d + "server.pem\nkey = " + loose_key + "\n",
       "loose.key"},
      {"key of another certificate", 0,
       "[tls]\ncert = " + d + "server.pem\nkey = " + d + "client.key\n", "client.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture traces;
    EXPECT_EQ(Make(c.settings, "tls:127.0.0.1", c.client), nullptr);
    EXPECT_TRUE(traces.Has(c.named, 1)) << "no level-1 trace naming " << c.named;
  }
  // An address that is no address stays refused with the prefix.
  EXPECT_EQ(Make(TlsSection({"ca.pem", nullptr, nullptr}), "tls:300.1.2.3", 1), nullptr);
  EXPECT_EQ(Make(TlsSection({"ca.pem", nullptr, nullptr}), "tls:", 1), nullptr);
}

// Material of a test's own, copied from the test CA's files into the test's directory, so that a
// test may replace or chmod it: `to` gets the content of CertDir()/`from`, a key mode 0600. A file
// that is there already is replaced as a renewal replaces it: a new file renamed over the old one.
void CopyMaterial(const std::string& dir, const char* from, const char* to) {
  const std::string path = dir + "/" + to;
  const std::string fresh = path + ".new";
  testsupport::WriteFile(fresh, testsupport::ReadFile(CertDir() + "/" + from));
#if !defined(_WIN32)
  ::chmod(fresh.c_str(), 0600);
#endif
#if defined(_WIN32)
  std::remove(path.c_str());  // rename does not replace a file there
#endif
  std::rename(fresh.c_str(), path.c_str());
}

// The CA, the server's certificate and its key copied into `dir`, and the settings of a listener
// and of a client that use the copies.
struct CopiedMaterial {
  std::string listener_settings;
  std::string client_settings;
};
CopiedMaterial CopyServerMaterial(const std::string& dir) {
  CopyMaterial(dir, "ca.pem", "ca.pem");
  CopyMaterial(dir, "server.pem", "server.pem");
  CopyMaterial(dir, "server.key", "server.key");
  return {"[tls]\ncert = " + dir + "/server.pem\nkey = " + dir + "/server.key\n",
          "[tls]\nca = " + dir + "/ca.pem\n"};
}

// File times come from a clock that may tick only every few milliseconds: a change of a file's
// mode made within the tick of its creation would keep its ctime. The tests that change a file
// let a tick pass first.
void LetTheFileClockTick() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Channels of the same material share one config: the second channel of a role reads no file.
// A file rewritten with the same bytes still gives a new config (its stamp moved).
TEST_F(TlsChannel, ChannelsOfTheSameMaterialShareOneConfig) {
  NEED_CERTS();
  const std::string d = dir_.path();
  const auto [listener_settings, client_settings] = CopyServerMaterial(d);
  const long made = rpcwire::TlsConfigsMadeForTesting();
  // Two pairs, each a listener with its own client (a listening channel takes one peer).
  for (int pair = 0; pair < 2; ++pair) {
    SCOPED_TRACE(pair);
    port_ = testsupport::FreeTcpPort();
    CNetSocket* listener = Make(listener_settings, "tls:127.0.0.1", 0);
    ASSERT_NE(listener, nullptr);
    regist_rpcwire_fun(listener, EchoCallback, nullptr);
    CNetSocket* client = Make(client_settings, "tls:127.0.0.1", 1);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(rpcwire::TlsConfigsMadeForTesting() - made, 2) << "a config was made again";
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(client) == 1; }, kWaitMs));
    EXPECT_TRUE(EchoAll(client, {"shared"}));
  }
  // Same bytes, a new file: the cache cannot know the content is the same without reading it.
  CopyMaterial(d, "ca.pem", "ca.pem");
  ASSERT_NE(Make(client_settings, "tls:127.0.0.1", 1), nullptr);
  EXPECT_EQ(rpcwire::TlsConfigsMadeForTesting() - made, 3);
}

// A file of the material changed after a channel was made: the next channel is made from what
// the file holds now, and judged by it; the channel made before keeps working with what it had.
TEST_F(TlsChannel, AChangedFileGivesTheNextChannelItsNewContent) {
  NEED_CERTS();
  struct Case {
    const char* what;
    // The files replaced after the first pair connected: {file in the test's directory, from}.
    std::vector<std::pair<const char*, const char*>> replaced;
    int key_mode;         // the listener's key file's mode afterwards (0: left alone)
    const char* refused;  // what the refusal names: the client's handshake, or the make's trace
    bool not_made;        // the next listener is not made at all
  };
  const Case cases[] = {
    {"client's CA replaced by another CA", {{"ca.pem", "other-ca.pem"}}, 0, "unknown CA", false},
    {"listener's certificate renewed by an expired one",
     {{"server.pem", "expired.pem"}, {"server.key", "expired.key"}},
     0,
     "expired",
     false},
#if !defined(_WIN32)
    {"listener's key made readable by the group", {}, 0640, "group or others", true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir own;
    const std::string d = own.path();
    const auto [listener_settings, client_settings] = CopyServerMaterial(d);
    port_ = testsupport::FreeTcpPort();
    CNetSocket* listener = Make(listener_settings, "tls:127.0.0.1", 0);
    ASSERT_NE(listener, nullptr);
    regist_rpcwire_fun(listener, EchoCallback, nullptr);
    CNetSocket* before = Make(client_settings, "tls:127.0.0.1", 1);
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(before) == 1; }, kWaitMs));

    LetTheFileClockTick();
    for (const auto& r : c.replaced) CopyMaterial(d, r.second, r.first);
#if !defined(_WIN32)
    if (c.key_mode != 0) ::chmod((d + "/server.key").c_str(), static_cast<mode_t>(c.key_mode));
#endif
    TraceCapture traces;
    port_ = testsupport::FreeTcpPort();
    CNetSocket* next_listener = Make(listener_settings, "tls:127.0.0.1", 0);
    if (c.not_made) {
      EXPECT_EQ(next_listener, nullptr);
      EXPECT_TRUE(traces.Has(c.refused, 1)) << "no level-1 trace naming " << c.refused;
    } else {
      ASSERT_NE(next_listener, nullptr);
      regist_rpcwire_fun(next_listener, EchoCallback, nullptr);
      CNetSocket* after = Make(client_settings, "tls:127.0.0.1", 1);
      ASSERT_NE(after, nullptr);
      EXPECT_TRUE(WaitFor([&] { return traces.Has(c.refused); }, kWaitMs))
          << "no refusal naming " << c.refused;
      EXPECT_EQ(rpcwire_is_connected(after), 0);
      Release(after);
    }
    EXPECT_TRUE(EchoAll(before, {"still"}));
  }
}

// The cache lists a few configs: the least recently used leaves it first, and is made again when
// asked for again, while the channels that use it keep it (the listener's config has left the
// cache when its client connects).
TEST_F(TlsChannel, TheCacheKeepsTheMostRecentConfigsAndADroppedOneLivesOn) {
  NEED_CERTS();
  const std::string d = dir_.path();
  CopyMaterial(d, "server.pem", "server.pem");
  CopyMaterial(d, "server.key", "server.key");
  constexpr int kCas = rpcwire::kCachedTlsConfigs + 1;
  for (int i = 0; i < kCas; ++i)
    CopyMaterial(d, "ca.pem", ("ca-" + std::to_string(i) + ".pem").c_str());
  auto client_settings = [&](int i) {
    return "[tls]\nca = " + d + "/ca-" + std::to_string(i) + ".pem\n";
  };
  const long made = rpcwire::TlsConfigsMadeForTesting();
  const uint16_t listening = port_;
  CNetSocket* listener =
      Make("[tls]\ncert = " + d + "/server.pem\nkey = " + d + "/server.key\n", "tls:127.0.0.1", 0);
  ASSERT_NE(listener, nullptr);
  regist_rpcwire_fun(listener, EchoCallback, nullptr);
  // Clients that only make configs: they try a port where nobody listens.
  port_ = testsupport::FreeTcpPort();
  for (int i = 0; i < kCas; ++i) ASSERT_NE(Make(client_settings(i), "tls:127.0.0.1", 1), nullptr);
  EXPECT_EQ(rpcwire::TlsConfigsMadeForTesting() - made, 1 + kCas);
  // The most recent is listed still; the first client's and the listener's have left.
  ASSERT_NE(Make(client_settings(kCas - 1), "tls:127.0.0.1", 1), nullptr);
  EXPECT_EQ(rpcwire::TlsConfigsMadeForTesting() - made, 1 + kCas);
  port_ = listening;
  CNetSocket* again = Make(client_settings(0), "tls:127.0.0.1", 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(rpcwire::TlsConfigsMadeForTesting() - made, 2 + kCas);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(again) == 1; }, kWaitMs));
  EXPECT_TRUE(EchoAll(again, {"cached"}));
}

// Without the engine (a build that has none, or a machine where it cannot be loaded), TLS
// channels are refused, never made plain, and plain ones work as before.
TEST_F(TlsChannel, WithoutTheEngineTlsFailsClosedAndPlainChannelsWork) {
  TraceCapture traces;
  const std::string settings = "[tls]\nca = " + dir_.File("ca.pem") + "\n";
#if defined(RPCWIRE_TLSENGINE_PRESENT) && defined(_WIN32)
  const std::string missing = "no-such-tlsengine.dll";
  rpcwire::SetTlsEngineNameForTesting(missing.c_str());
#elif defined(RPCWIRE_TLSENGINE_PRESENT)
  const std::string missing = "libno-such-tlsengine.so";
  rpcwire::SetTlsEngineNameForTesting(missing.c_str());
#else
  const std::string missing = rpcwire::TlsEngineName();
#endif
  EXPECT_EQ(Make(settings, "tls:127.0.0.1", 1), nullptr);
  EXPECT_EQ(Make(settings, "tls:127.0.0.1", 0), nullptr);
  rpcwire::SetTlsEngineNameForTesting(nullptr);
  // Each refusal is traced, naming the engine.
  EXPECT_EQ(traces.Count("not made: the TLS engine " + missing + " cannot be loaded", 1), 2);
  ASSERT_NE(Listener({nullptr, nullptr, nullptr}, false), nullptr);
  CNetSocket* plain = Client({nullptr, nullptr, nullptr}, false);
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(plain) == 1; }, kWaitMs));
  EXPECT_TRUE(EchoAll(plain, {"plain"}));
}

}  // namespace
