// The proxy with TLS on its listening socket, on 127.0.0.1 with real channels and certificates
// made by scripts/make-test-ca.sh: who is admitted and under which name, who is refused, how fast
// and with what reason; material that keeps the proxy from starting; the allow list before any
// handshake; and many handshakes that stall beside a good peer.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "loop/io_loop.h"
#include "netfun/tls_link.h"
#include "proxy/proxy_state.h"
#include "rpcwire.h"
#include "rpcwire_proxy.h"
#include "test_support.h"
#if defined(RPCWIRE_TLSENGINE_BUILT)
#include "tlsengine.h"
#endif

using testsupport::NowMs;
using testsupport::ReadFile;
using testsupport::WaitFor;

namespace {

// Every wait of a test ends by this bound, far beyond what a loaded machine needs.
constexpr int kWaitMs = 30000;

int EchoHandler(CNetFun* rec) {
  return testsupport::EchoParams(rec);
}

using testsupport::HaveOpenssl;

const std::string& CertDir() {
  return testsupport::TestCertDir(RPCWIRE_SOURCE_DIR);
}

#if defined(RPCWIRE_TLSENGINE_BUILT)
#define NEED_CERTS()                                                                           \
  do {                                                                                         \
    if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not on PATH: no certificates"; \
    ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";                       \
  } while (0)
#else
#define NEED_CERTS() GTEST_SKIP() << "this build has no TLS engine"
#endif

// The TLS lines of section [proxy]: the proxy shows `cert` (.pem and .key), trusts `ca` for
// client certificates (none: null) and asks for them as `mode` says (null: not set).
std::string ProxyTls(const char* cert, const char* ca, const char* mode) {
  const std::string d = CertDir() + "/";
  std::string s = "tls = on\n";
  if (cert != nullptr) s += "tls_cert = " + d + cert + ".pem\ntls_key = " + d + cert + ".key\n";
  if (ca != nullptr) s += "tls_ca = " + d + ca + "\n";
  if (mode != nullptr) s += std::string("tls_client = ") + mode + "\n";
  return s;
}

// Section [tls], the material of the process's TLS client channels.
std::string ClientTls(const char* ca, const char* cert, const char* name = nullptr) {
  const std::string d = CertDir() + "/";
  std::string s;
  if (ca != nullptr) s += "ca = " + d + ca + "\n";
  if (cert != nullptr) s += "cert = " + d + cert + ".pem\nkey = " + d + cert + ".key\n";
  if (name != nullptr) s += std::string("name = ") + name + "\n";
  return s;
}

class ProxyTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    log_ = dir_.File("journal.log");
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", dir_.File("s.ini"));
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", log_);
    // The admissions are traced as progress, below the journal's default level.
    level_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_LEVEL", "5");
    allow_env_ = std::make_unique<testsupport::ScopedEnv>(rpcwire::proxy::kAllowEnv, "");
  }
  void TearDown() override { Stop(); }

  // Writes the settings: section [proxy] on 127.0.0.1 with `proxy_lines`, section [tls] with
  // `tls_lines` for the client channels.
  void Settings(const std::string& proxy_lines, const std::string& tls_lines) {
    testsupport::WriteFile(dir_.File("s.ini"),
                           "[proxy]\nip = 127.0.0.1\nport = " + std::to_string(port_) + "\n" +
                               proxy_lines + "[tls]\n" + tls_lines);
  }
  int Init() {
    // The previous test program's proxy may still hold the discovery port (see WaitUdpPortFree).
    EXPECT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
    const int r = proxy_init();
    if (r == 0) proxy_regist_fun("echo", EchoHandler);
    return r;
  }
  void Stop() {
    for (CNetSocket* ch : channels_) release_rpcwire(ch);
    channels_.clear();
    proxy_deinit();
  }
  CNetSocket* Client(bool tls = true) {
    CNetSocket* ch = create_rpcwire(tls ? "tls:127.0.0.1" : "127.0.0.1", port_, 1, -1);
    if (ch != nullptr) channels_.push_back(ch);
    return ch;
  }
  // A TLS proxy showing the server certificate on a new port, and a first TLS client it has
  // served, so that the proxy and its I/O threads are up: the client, or null after a failure.
  CNetSocket* StartTlsProxyWithAClient() {
    port_ = testsupport::FreeTcpPort();
    Settings(ProxyTls("server", nullptr, nullptr), ClientTls("ca.pem", nullptr));
    if (Init() != 0) {
      ADD_FAILURE() << "the TLS proxy did not start: " << ReadFile(log_);
      return nullptr;
    }
    CNetSocket* first = Client();
    if (first == nullptr ||
        !WaitFor([&] { return testsupport::EchoWorks(first, "first"); }, kWaitMs)) {
      ADD_FAILURE() << "the TLS proxy did not serve its first client: " << ReadFile(log_);
      return nullptr;
    }
    return first;
  }
  // The journal's lines at `level` (-1: any) that hold every one of `needles`.
  int Lines(const std::vector<std::string>& needles, int level = -1) const {
    std::istringstream in(ReadFile(log_));
    const std::string tag = " L" + std::to_string(level) + " ";
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = level < 0 || line.find(tag) != std::string::npos;
      for (const std::string& needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  bool Traced(const std::vector<std::string>& needles, int level = -1) const {
    return Lines(needles, level) > 0;
  }
  static int Connected() { return get_connected_list(nullptr, 0); }

  testsupport::TempDir dir_;
  std::string log_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_, level_env_, allow_env_;
  uint16_t port_ = 0;
  std::vector<CNetSocket*> channels_;
};

// Each way of asking for client certificates, with and without one: the call goes through and
// the proxy traces the name the certificate shows, or that there was none.
TEST_F(ProxyTlsTest, AdmittedPeersAreTracedWithTheirVerifiedName) {
  NEED_CERTS();
  struct Case {
    const char* what;
    const char* mode;
    const char* client_cert;
    const char* traced;
  };
  const Case cases[] = {
      {"mutual, required", "required", "client",
       "peer 127.0.0.1: TLS client certificate of rpcwire-client verified, admitted"},
      {"mutual, optional", "optional", "client",
       "peer 127.0.0.1: TLS client certificate of rpcwire-client verified, admitted"},
      {"optional, none shown", "optional", nullptr,
       "peer 127.0.0.1: TLS without a client certificate, admitted"},
      {"none asked for", "none", "client",
       "peer 127.0.0.1: TLS without a client certificate, admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_ = testsupport::FreeTcpPort();
    Settings(ProxyTls("server", "ca.pem", c.mode), ClientTls("ca.pem", c.client_cert));
    ASSERT_EQ(Init(), 0) << ReadFile(log_);
    CNetSocket* ch = Client();
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(WaitFor([&] { return testsupport::EchoWorks(ch, c.what); }, kWaitMs));
    EXPECT_TRUE(WaitFor([&] { return Traced({c.traced}, 5); }, kWaitMs)) << ReadFile(log_);
    EXPECT_EQ(Connected(), 1);
    EXPECT_TRUE(Traced({"proxy accepts TLS only", std::string("client certificates ") + c.mode}));
    Stop();
  }
}

// Each refusal ends within the handshake bound and a little, with its reason traced at level 2 on
// the side that judged (the client's verdict on the proxy, the proxy's on the client), and the
// refused client never carries a call nor counts as the proxy's peer.
TEST_F(ProxyTlsTest, RefusedPeersFailFastWithTheirReason) {
  NEED_CERTS();
  struct Case {
    const char* what;
    std::string proxy;   // [proxy]'s TLS lines
    std::string client;  // [tls]
    bool tls_client;
    std::vector<std::string> traced;  // in one level-2 line
  };
  // A plain proxy keeps the TLS client's connection as a peer until the client gives up on it.
  const std::string at = "127.0.0.1:";
  const Case cases[] = {
      {"wrong CA",
       ProxyTls("server", nullptr, nullptr),
       ClientTls("other-ca.pem", nullptr),
       true,
       {"TLS handshake with 127.0.0.1:", "unknown CA"}},
      {"name mismatch (the address)",
       ProxyTls("other-name", nullptr, nullptr),
       ClientTls("ca.pem", nullptr),
       true,
       {"TLS handshake with 127.0.0.1:", "name mismatch"}},
      {"name mismatch (a name set)",
       ProxyTls("server", nullptr, nullptr),
       ClientTls("ca.pem", nullptr, "elsewhere.test"),
       true,
       {"TLS handshake with 127.0.0.1:", "name mismatch"}},
      {"expired client certificate",
       ProxyTls("server", "ca.pem", "required"),
       ClientTls("ca.pem", "expired-client"),
       true,
       {"TLS handshake with peer 127.0.0.1:", "expired"}},
      {"client certificate of another CA",
       ProxyTls("server", "ca.pem", "required"),
       ClientTls("ca.pem", "other-client"),
       true,
       {"TLS handshake with peer 127.0.0.1:", "unknown CA"}},
      {"no client certificate under required",
       ProxyTls("server", "ca.pem", "required"),
       ClientTls("ca.pem", nullptr),
       true,
       {"TLS handshake with peer 127.0.0.1:", "no client certificate"}},
      {"plain peer to a TLS proxy",
       ProxyTls("server", nullptr, nullptr),
       "",
       false,
       {"peer 127.0.0.1: not TLS on a TLS listener, closed"}},
      {"TLS client to a plain proxy",
       "",
       ClientTls("ca.pem", nullptr),
       true,
       {" did not answer the TLS handshake within 2000 ms (not a TLS proxy?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_ = testsupport::FreeTcpPort();
    Settings(c.proxy, c.client);
    ASSERT_EQ(Init(), 0) << ReadFile(log_);
    const int64_t start = NowMs();
    CNetSocket* ch = Client(c.tls_client);
    ASSERT_NE(ch, nullptr);
    if (!c.tls_client) {
      // The plain client's TCP connection stands at once; its first call finds it closed.
      ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, kWaitMs));
      CNetFun* rec = malloc_rpcwire(ch, "echo");
      if (rec != nullptr) {
        EXPECT_EQ(ch->RunFun(rec->id, kWaitMs), ERR_NOT_CONNECTED);
        free_rpcwire(rec);
      }
    }
    ASSERT_TRUE(WaitFor([&] { return Traced(c.traced, 2); }, kWaitMs)) << ReadFile(log_);
    // Within the 2 s handshake bound (the slowest case waits for it) and a loaded machine's
    // slack, never after a stall of its own.
    EXPECT_LT(NowMs() - start, 10000);
    EXPECT_FALSE(testsupport::EchoWorks(ch, "must not pass"));
    if (!c.proxy.empty()) {
      EXPECT_EQ(Connected(), 0);
    }
    Stop();
  }
}

// A client that refuses the proxy's certificate: the proxy's own level-2 line says in words that
// the peer refused this proxy's certificate, with the alert the client sent.
TEST_F(ProxyTlsTest, TheProxyTracesAClientsRefusalOfItsCertificate) {
  NEED_CERTS();
  struct Case {
    const char* what;
    const char* proxy_cert;
    std::string client;  // [tls]
    const char* traced;
  };
  const Case cases[] = {
      {"wrong name", "other-name", ClientTls("ca.pem", nullptr),
       "the client refused our certificate (alert bad_certificate"},
      {"wrong name (a name set)", "server", ClientTls("ca.pem", nullptr, "elsewhere.test"),
       "the client refused our certificate (alert bad_certificate"},
      {"unknown CA", "server", ClientTls("other-ca.pem", nullptr),
       "unknown CA: the client refused our certificate (alert unknown_ca)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_ = testsupport::FreeTcpPort();
    Settings(ProxyTls(c.proxy_cert, nullptr, nullptr), c.client);
    testsupport::WriteFile(log_, "");
    ASSERT_EQ(Init(), 0) << ReadFile(log_);
    ASSERT_NE(Client(), nullptr);
    EXPECT_TRUE(WaitFor(
        [&] {
          return Traced({"TLS handshake with peer 127.0.0.1:", " failed: ", c.traced}, 2);
        },
        kWaitMs))
        << ReadFile(log_);
    EXPECT_EQ(Connected(), 0);
    Stop();
  }
}

// TLS material beside tls = off, or beside no tls at all: the proxy starts in the clear, as the
// setting says, and one warning at its start names every key it ignores.
TEST_F(ProxyTlsTest, TlsKeysBesideTlsOffAreNamedOnceAsIgnored) {
  const std::string d = "/nowhere/";  // never read: TLS is off
  struct Case {
    const char* what;
    std::string lines;
    const char* warned;  // null: no warning at all
  };
  const Case cases[] = {
      {"tls off, a certificate", "tls = off\ntls_cert = " + d + "server.pem\n",
       "setting tls is off, so tls_cert is ignored: the proxy listens without TLS"},
      {"no tls, all four",
       "tls_cert = " + d + "s.pem\ntls_key = " + d + "s.key\ntls_ca = " + d +
           "ca.pem\ntls_client = required\n",
       "setting tls is off, so tls_cert, tls_key, tls_ca and tls_client are ignored: the proxy "
       "listens without TLS"},
      {"tls off, a CA", "tls = OFF\ntls_ca = " + d + "ca.pem\n",
       "setting tls is off, so tls_ca is ignored"},
      {"tls off alone", "tls = off\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_ = testsupport::FreeTcpPort();
    Settings(c.lines, "");
    testsupport::WriteFile(log_, "");
    ASSERT_EQ(Init(), 0) << ReadFile(log_);
    CNetSocket* ch = Client(false);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(WaitFor([&] { return testsupport::EchoWorks(ch, c.what); }, kWaitMs))
        << "the proxy listens in the clear";
    EXPECT_EQ(Lines({"the proxy listens without TLS"}), c.warned != nullptr ? 1 : 0)
        << ReadFile(log_);
    if (c.warned != nullptr) {
      EXPECT_EQ(Lines({c.warned}, 2), 1) << ReadFile(log_);
    }
    Stop();
  }
}

// Missing or unusable material, or a value that is not one: proxy_init fails with ERR_FAILED,
// nothing listens, and one level-1 line names what. Never a plain start.
TEST_F(ProxyTlsTest, MissingOrUnusableMaterialKeepsTheProxyFromStarting) {
#if defined(RPCWIRE_TLSENGINE_BUILT)
  const bool engine = true;
  if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not on PATH: no certificates";
  ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";
#else
  // Without an engine the cases that reach it all fail for its absence; those judged by the
  // settings alone fail for their own reason.
  const bool engine = false;
#endif
  const std::string d = CertDir() + "/";
  const std::string loose_key = dir_.File("loose.key");
  testsupport::WriteFile(loose_key, engine ? ReadFile(d + "server.key") : "");
#if !defined(_WIN32)
  ::chmod(loose_key.c_str(), 0644);
#endif
  const std::string empty_ca = dir_.File("empty.pem");
  testsupport::WriteFile(empty_ca, "");
  const std::string cert = "tls_cert = " + d + "server.pem\n";
  const std::string key = "tls_key = " + d + "server.key\n";
  struct Case {
    const char* what;
    std::string lines;
    std::string named;
    bool judged_by_engine;  // found only once the engine is loaded
  };
  const Case cases[] = {
      {"no certificate", "tls = on\n" + key, "tls = on needs tls_cert", false},
      {"no key", "tls = on\n" + cert, "tls = on needs tls_key", false},
      {"tls neither on nor off", "tls = maybe\n" + cert + key, "tls = maybe is neither on nor off",
       false},
      {"tls_client of no mode", "tls = on\n" + cert + key + "tls_client = sometimes\n",
       "tls_client = sometimes is none of none, optional and required", false},
      {"optional without a CA", "tls = on\n" + cert + key + "tls_client = optional\n",
       "tls_client = optional needs tls_ca", false},
      {"required without a CA", "tls = on\n" + cert + key + "tls_client = required\n",
       "tls_client = required needs tls_ca", false},
      {"certificate file missing", "tls = on\ntls_cert = " + d + "nowhere.pem\n" + key,
       "nowhere.pem", true},
      {"key readable by others", "tls = on\n" + cert + "tls_key = " + loose_key + "\n",
       "loose.key has mode 0644", true},
      {"key of another certificate", "tls = on\n" + cert + "tls_key = " + d + "client.key\n",
       "client.key is not the key of certificate", true},
      {"expired certificate",
       "tls = on\ntls_cert = " + d + "expired.pem\ntls_key = " + d + "expired.key\n",
       "expired.pem expired on 2020-01-31 00:00:00 UTC", true},
      {"certificate not yet valid",
       "tls = on\ntls_cert = " + d + "future.pem\ntls_key = " + d + "future.key\n",
       "future.pem is valid only from 2099-01-01 00:00:00 UTC", true},
      {"empty CA bundle",
       "tls = on\n" + cert + key + "tls_ca = " + empty_ca + "\ntls_client = required\n",
       "empty.pem", true},
      {"CA bundle missing",
       "tls = on\n" + cert + key + "tls_ca = " + d + "no-ca.pem\ntls_client = optional\n",
       "no-ca.pem", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(c.lines, "");
    testsupport::WriteFile(log_, "");
    const int r = Init();
    EXPECT_EQ(r, ERR_FAILED);
    if (r == 0) Stop();  // so that the next case starts from a stopped proxy
    EXPECT_EQ(rpcwire::proxy::State().running.load(), 0);
    testsupport::RawSocket peer;
    EXPECT_FALSE(peer.ConnectFrom("127.0.0.1", port_)) << "something listens on the port";
    const std::string named = engine || !c.judged_by_engine
                                  ? c.named
                                  : "the TLS engine " + std::string(rpcwire::TlsEngineName());
    EXPECT_EQ(Lines({named, "the proxy does not start rather than accept peers in the clear"}, 1),
              1)
        << ReadFile(log_);
    ++n;
  }
  EXPECT_EQ(n, static_cast<int>(sizeof cases / sizeof cases[0]));
#if defined(RPCWIRE_TLSENGINE_BUILT)
  // An engine that cannot be loaded, with material that is fine otherwise.
  rpcwire::SetTlsEngineNameForTesting("libno-such-tlsengine.so");
  Settings(ProxyTls("server", nullptr, nullptr), "");
  EXPECT_EQ(Init(), ERR_FAILED);
  rpcwire::SetTlsEngineNameForTesting(nullptr);
  EXPECT_TRUE(Traced({"the TLS engine libno-such-tlsengine.so cannot be loaded",
                      "the proxy does not start rather than accept peers in the clear"},
                     1));
#if defined(RPCWIRE_OLDER_TLSENGINE)
  // An engine that cannot tell its certificate's dates: the proxy cannot check them, so it does
  // not start.
  testsupport::WriteFile(log_, "");
  rpcwire::SetTlsEngineNameForTesting(RPCWIRE_OLDER_TLSENGINE);
  EXPECT_EQ(Init(), ERR_FAILED);
  rpcwire::SetTlsEngineNameForTesting(nullptr);
  EXPECT_EQ(Lines({"the TLS engine does not tell the validity of certificate file ", "server.pem",
                   "the proxy does not start rather than accept peers in the clear"},
                  1),
            1)
      << ReadFile(log_);
#endif
  // The same settings with the engine back start a TLS proxy.
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(Traced({"proxy accepts TLS only"}, 5));
#endif
}

#if defined(RPCWIRE_TLSENGINE_BUILT)
// A client's first flight, as a TLS client sends it to the proxy.
std::vector<uint8_t> ClientHello() {
  tlse_options o{};
  o.role = TLSE_CLIENT;
  const std::string ca = CertDir() + "/ca.pem";
  o.ca_file = ca.c_str();
  tlse_config* config = nullptr;
  tlse_session* session = nullptr;
  std::vector<uint8_t> hello;
  if (tlse_config_create(&o, &config, nullptr, 0) != 0) return hello;
  if (tlse_session_create(config, "127.0.0.1", &session, nullptr, 0) == 0) {
    tlse_handshake(session);
    uint8_t buffer[4096];
    for (int n; (n = tlse_take(session, buffer, sizeof buffer)) > 0;)
      hello.insert(hello.end(), buffer, buffer + n);
    tlse_session_free(session);
  }
  tlse_config_free(config);
  return hello;
}
#endif

// The allow list is looked at before any cryptography: a refused address gets its connection
// closed without a byte of the handshake, while an admitted one sending the same hello is
// answered with the proxy's.
TEST_F(ProxyTlsTest, TheAllowListRefusesBeforeAnyHandshake) {
  NEED_CERTS();
#if defined(RPCWIRE_TLSENGINE_BUILT)
  const std::vector<uint8_t> hello = ClientHello();
  ASSERT_GT(hello.size(), 5u);
  ASSERT_EQ(hello[0], 0x16);
  struct Case {
    const char* allow;
    bool answered;
  };
  const Case cases[] = {{"10.0.0.0/8", false}, {"127.0.0.1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow);
    port_ = testsupport::FreeTcpPort();
    Settings(ProxyTls("server", nullptr, nullptr) + "allow = " + c.allow + "\n", "");
    ASSERT_EQ(Init(), 0) << ReadFile(log_);
    testsupport::RawSocket peer;
    ASSERT_TRUE(WaitFor([&] { return peer.ConnectFrom("127.0.0.1", port_); }, 3000));
    ASSERT_TRUE(peer.Send(hello));
    bool closed = false;
    const std::vector<uint8_t> got = peer.RecvFor(c.answered ? 3000 : kWaitMs, &closed);
    if (c.answered) {
      // The proxy's ServerHello, a TLS handshake record.
      ASSERT_GE(got.size(), 5u);
      EXPECT_EQ(got[0], 0x16);
      EXPECT_EQ(got[1], 0x03);
      EXPECT_EQ(rpcwire::proxy::State().refused_not_allowed.load(), 0u);
    } else {
      EXPECT_TRUE(closed);
      EXPECT_TRUE(got.empty()) << got.size() << " bytes came back";
      EXPECT_EQ(rpcwire::proxy::State().refused_not_allowed.load(), 1u);
      EXPECT_TRUE(Traced({"refused 127.0.0.1: not in the allow list"}, 5));
      EXPECT_FALSE(Traced({"TLS handshake begins"}));
    }
    Stop();
  }
#endif
}

// 1,000 connections that start a handshake and stall (half send the first bytes of a hello, half
// nothing) cost the proxy no thread each, and a good peer that comes after them is served within
// a few seconds; each stalled one is closed at the handshake bound.
TEST_F(ProxyTlsTest, StalledHandshakesNeitherHoldUpAGoodPeerNorTakeThreads) {
  NEED_CERTS();
#if !defined(__linux__) || !defined(RPCWIRE_TLSENGINE_BUILT)
  GTEST_SKIP() << "counts the process's threads in /proc";
#else
  constexpr int kStalled = 1000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kStalled + 200 && files.rlim_max >= 2 * kStalled + 200) {
    files.rlim_cur = 2 * kStalled + 200;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kStalled + 200)
    GTEST_SKIP() << "needs " << 2 * kStalled + 200 << " descriptors, has " << files.rlim_cur;
  const std::vector<uint8_t> hello = ClientHello();
  ASSERT_GT(hello.size(), 16u);
  // A first good peer: the proxy and its I/O threads are up before the count is taken.
  CNetSocket* first = StartTlsProxyWithAClient();
  ASSERT_NE(first, nullptr);
  const int threads_before = testsupport::ThreadCount();
  std::vector<testsupport::RawSocket> stalled(kStalled);
  const int64_t storm_at = NowMs();
  int connected = 0;
  for (int i = 0; i < kStalled; ++i) {
    if (!stalled[i].ConnectFrom("127.0.0.1", port_)) continue;
    ++connected;
    if (i % 2 == 0) stalled[i].Send(hello.data(), 16);
  }
  const int64_t stormed_ms = NowMs() - storm_at;
  ASSERT_GE(connected, kStalled * 9 / 10);
  const int64_t start = NowMs();
  CNetSocket* good = Client();
  ASSERT_NE(good, nullptr);
  EXPECT_TRUE(WaitFor([&] { return testsupport::EchoWorks(good, "good"); }, kWaitMs));
  const int64_t served_ms = NowMs() - start;
  const int threads_during = testsupport::ThreadCount();
  std::printf(
      "[ figures ] %d stalled connections made in %lld ms; the good peer's first call "
      "served %lld ms after; threads %d before, %d with them\n",
      connected, static_cast<long long>(stormed_ms), static_cast<long long>(served_ms),
      threads_before, threads_during);
  // Generous: the bound to hold is 1 s on a quiet machine; a loaded one gets a few.
  EXPECT_LT(served_ms, 5000);
  EXPECT_LT(threads_during - threads_before, 50);
  // Each stalled one is closed by the proxy at the handshake bound.
  int closed = 0;
  const int64_t until = NowMs() + kWaitMs;
  for (testsupport::RawSocket& s : stalled) {
    const int64_t left = until - NowMs();
    if (s.valid() && s.WaitClosed(static_cast<int>(left > 0 ? left : 0))) ++closed;
  }
  EXPECT_GE(closed, connected * 9 / 10);
  EXPECT_TRUE(testsupport::EchoWorks(first, "first, still"));
#endif
}

#if defined(__GLIBC__) && defined(RPCWIRE_TLSENGINE_BUILT)
// Bytes the heap has handed out and not had back, in every arena and in mapped blocks.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether HeapInUse sees this build's blocks: sanitizers bring allocators of their own, which
// glibc's counts do not see.
bool HeapCounted() {
  const size_t before = HeapInUse();
  // volatile: a block never used may be left out by the compiler, with its malloc.
  void* volatile probe = std::malloc(1 << 20);
  const bool counted = HeapInUse() >= before + (1 << 20);
  std::free(probe);
  return counted;
}
#endif

// Whether the process may hold the descriptors of `connections` connections to the proxy (both
// ends of each, and some to spare), raising its limit when the hard limit allows.
bool HaveDescriptors(int connections, std::string* why) {
#if defined(_WIN32)
  (void)connections;
  (void)why;
  return true;
#else
  const rlim_t need = static_cast<rlim_t>(2 * connections + 200);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur < need && files.rlim_max >= need) {
    files.rlim_cur = need;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur >= need) return true;
  *why = "needs " + std::to_string(need) + " descriptors, has " + std::to_string(files.rlim_cur);
  return false;
#endif
}

// Connections that have proved nothing hold only what their stage needs: one that sends nothing
// holds no TLS session and none of its buffers, only what a plain peer holds; one that sent the
// first bytes of a hello holds a session with the buffers of a handshake, not those of the data
// path. The handshake bound ends them all.
TEST_F(ProxyTlsTest, UnprovenConnectionsHoldOnlyWhatTheirStageNeeds) {
  NEED_CERTS();
#if !defined(__GLIBC__) || !defined(RPCWIRE_TLSENGINE_BUILT)
  GTEST_SKIP() << "reads the heap's counts from glibc";
#else
  if (!HeapCounted()) GTEST_SKIP() << "this build's allocator is not the one glibc counts";
  // Below the bound of handshakes under way even if every one landed on one I/O thread.
  constexpr int kConnections = 300;
  const std::vector<uint8_t> hello = ClientHello();
  ASSERT_GT(hello.size(), 16u);
  struct Case {
    const char* what;
    size_t bytes;  // of the hello, sent by each connection
    size_t limit;  // heap held per connection, at most
  };
  // A plain peer's channel is some 20 KiB; a session with the data path's buffers (what a partial
  // hello used to hold) some 340 KiB.
  const Case cases[] = {{"silent", 0, size_t{64} << 10},
                        {"5 bytes of a hello", 5, size_t{256} << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(StartTlsProxyWithAClient(), nullptr);
    const size_t before = HeapInUse();
    std::vector<testsupport::RawSocket> peers(kConnections);
    int connected = 0;
    for (testsupport::RawSocket& s : peers) {
      if (!s.ConnectFrom("127.0.0.1", port_)) continue;
      ++connected;
      if (c.bytes > 0) s.Send(hello.data(), c.bytes);
    }
    ASSERT_GE(connected, kConnections * 9 / 10);
    // Peers are admitted in the order they came: once a later one is served, the earlier ones
    // have their channels and their bytes have been read.
    CNetSocket* later = Client();
    ASSERT_NE(later, nullptr);
    ASSERT_TRUE(WaitFor([&] { return testsupport::EchoWorks(later, "later"); }, kWaitMs));
    const size_t now = HeapInUse();
    const size_t each = (now > before ? now - before : 0) / static_cast<size_t>(connected);
    std::printf("[ figures ] %d TLS connections, %s: %zu bytes of heap in use each\n", connected,
                c.what, each);
    EXPECT_LT(each, c.limit);
    // Ended at the handshake bound all the same.
    int closed = 0;
    const int64_t until = NowMs() + kWaitMs;
    for (testsupport::RawSocket& s : peers) {
      const int64_t left = until - NowMs();
      if (s.valid() && s.WaitClosed(static_cast<int>(left > 0 ? left : 0))) ++closed;
    }
    EXPECT_GE(closed, connected * 9 / 10);
    Stop();
  }
#endif
}

// Connects every one of `peers` to the proxy on `port` and sends it `size` bytes of `bytes`, to
// stall there; `connected_at` gets the time of each connection (-1: it did not connect). The
// count connected.
int Stall(std::vector<testsupport::RawSocket>* peers, std::vector<int64_t>* connected_at,
          uint16_t port, const uint8_t* bytes, size_t size) {
  connected_at->assign(peers->size(), -1);
  int connected = 0;
  for (size_t i = 0; i < peers->size(); ++i) {
    if (!(*peers)[i].ConnectFrom("127.0.0.1", port)) continue;
    (*connected_at)[i] = NowMs();
    ++connected;
    (*peers)[i].Send(bytes, size);
  }
  return connected;
}

// Watches stalled peers until `until` (NowMs): how long after its own connection each was first
// seen closed, -1 for not seen. Nothing but the close is ever sent to one, so readable means
// closed; reads nothing.
std::vector<int64_t> WatchCloses(const std::vector<testsupport::RawSocket>& peers,
                                 const std::vector<int64_t>& connected_at, int64_t until) {
  std::vector<int64_t> closed_after(peers.size(), -1);
  while (NowMs() < until) {
    for (size_t i = 0; i < peers.size(); ++i) {
      if (closed_after[i] < 0 && connected_at[i] >= 0 && peers[i].WaitForBytes(0))
        closed_after[i] = NowMs() - connected_at[i];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return closed_after;
}

// A flood of peers that fail their handshake at once (plain bytes to a TLS proxy) is traced a
// few lines a second with the count of the rest, not a line each; the proxy still serves.
TEST_F(ProxyTlsTest, AFloodOfFailedHandshakesIsTracedInCountedLines) {
  NEED_CERTS();
  constexpr int kPeers = 400;
  std::string why;
  if (!HaveDescriptors(kPeers, &why)) GTEST_SKIP() << why;
  CNetSocket* good = StartTlsProxyWithAClient();
  ASSERT_NE(good, nullptr);
  const char plain[] = "GET / HTTP/1.0\r\n\r\n";
  std::vector<testsupport::RawSocket> peers(kPeers);
  int connected = 0;
  for (testsupport::RawSocket& s : peers) connected += s.ConnectFrom("127.0.0.1", port_) ? 1 : 0;
  ASSERT_GE(connected, kPeers * 9 / 10);
  const int64_t start = NowMs();
  for (testsupport::RawSocket& s : peers) {
    if (s.valid()) s.Send(plain, sizeof plain - 1);
  }
  int closed = 0;
  const int64_t until = NowMs() + kWaitMs;
  for (testsupport::RawSocket& s : peers) {
    const int64_t left = until - NowMs();
    if (s.valid() && s.WaitClosed(static_cast<int>(left > 0 ? left : 0))) ++closed;
  }
  const int64_t elapsed = NowMs() - start;
  EXPECT_EQ(closed, connected);
  EXPECT_TRUE(WaitFor([&] { return testsupport::EchoWorks(good, "after the flood"); }, kWaitMs));
  // A second later, a few more: their lines tell how many of the flood went untraced.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  constexpr int kLate = 8;
  std::vector<testsupport::RawSocket> late(kLate);
  for (testsupport::RawSocket& s : late) {
    if (!s.ConnectFrom("127.0.0.1", port_)) continue;
    ++connected;
    s.Send(plain, sizeof plain - 1);
    EXPECT_TRUE(s.WaitClosed(kWaitMs));
  }
  // The lines of the flood, and the failures they say were left out.
  std::istringstream in(ReadFile(log_));
  int lines = 0;
  long untold = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("not TLS on a TLS listener, closed") == std::string::npos) continue;
    ++lines;
    const size_t at = line.find("(and ");
    if (at != std::string::npos) untold += std::atol(line.c_str() + at + 5);
  }
  std::printf("[ figures ] %d failed handshakes in %lld ms: %d lines, %ld told by count\n",
              connected, static_cast<long long>(elapsed), lines, untold);
  // Twenty lines a second on each I/O thread at most, counting every second begun.
  const int64_t seconds = elapsed / 1000 + 3;
  EXPECT_LE(lines, 20 * rpcwire::loop::kIoThreads * seconds);
  EXPECT_GE(lines, 1);
  // No failure is told twice, and those left out are counted in a later line.
  EXPECT_LE(lines + untold, connected);
  if (lines < connected) {
    EXPECT_GT(untold, 0) << "lines were left out without a count";
  }
}

// Far more connections than the bound of handshakes under way each send the first bytes of a
// hello and stall: the oldest are ended to make room, well before the handshake bound, the newest
// are not, the heap they hold stays under the bound's worth of handshakes, and a good peer that
// comes after them is served. A plain proxy's peers that stall in their first frame are not ended.
TEST_F(ProxyTlsTest, StallersBeyondTheBoundEndTheOldestHandshakes) {
  NEED_CERTS();
#if !defined(RPCWIRE_TLSENGINE_BUILT)
  GTEST_SKIP() << "this build has no TLS engine";
#else
  constexpr int kBound = rpcwire::kMaxHandshakes;
  constexpr int kStallers = kBound + kBound / 2;
  constexpr int kOldest = kStallers - kBound;  // the ones to make room for the rest
  constexpr int kNewest = kBound / 2;
  // Closed this soon after its own connection, a staller was ended before the handshake bound.
  constexpr int64_t kEarlyMs = rpcwire::kHandshakeBoundMs * 3 / 4;
  std::string why;
  if (!HaveDescriptors(kStallers, &why)) GTEST_SKIP() << why;
  const std::vector<uint8_t> hello = ClientHello();
  ASSERT_GT(hello.size(), 16u);
  // The first bytes of a frame's header, which say nothing yet.
  const std::vector<uint8_t> header(5, 1);
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS proxy" : "plain proxy");
    port_ = testsupport::FreeTcpPort();
    Settings(tls ? ProxyTls("server", nullptr, nullptr) : "", ClientTls("ca.pem", nullptr));
    ASSERT_EQ(Init(), 0) << ReadFile(log_);
    CNetSocket* first = Client(tls);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(WaitFor([&] { return testsupport::EchoWorks(first, "first"); }, kWaitMs));
#if defined(__GLIBC__)
    const bool heap = HeapCounted();
    const size_t before = HeapInUse();
#endif
    std::vector<testsupport::RawSocket> stallers(kStallers);
    std::vector<int64_t> connected_at;
    const int64_t storm_at = NowMs();
    const int connected =
        Stall(&stallers, &connected_at, port_, tls ? hello.data() : header.data(), 5);
    const int64_t storm_end = NowMs();
    ASSERT_GE(connected, kStallers * 9 / 10);
    // Until the last of them has been connected for kEarlyMs, beside the good peer; the stallers
    // are the watcher's alone until it is joined.
    std::vector<int64_t> closed_after;
    std::thread watcher(
        [&] { closed_after = WatchCloses(stallers, connected_at, storm_end + kEarlyMs); });
    const int64_t start = NowMs();
    CNetSocket* good = Client(tls);
    EXPECT_NE(good, nullptr);
    EXPECT_TRUE(good != nullptr &&
                WaitFor([&] { return testsupport::EchoWorks(good, "good"); }, kWaitMs));
    const int64_t served_ms = NowMs() - start;
#if defined(__GLIBC__)
    // Peers are admitted in the order they came: with the good one served, every staller has
    // its channel and its bytes have been read.
    const size_t now = HeapInUse();
    const size_t grown = now > before ? now - before : 0;
    const int64_t heap_at = NowMs() - storm_end;
#endif
    watcher.join();
    int early_oldest = 0;
    int early_newest = 0;
    int64_t latest_oldest = 0;
    for (int i = 0; i < kStallers; ++i) {
      if (closed_after[i] < 0 || closed_after[i] >= kEarlyMs) continue;
      if (i < kOldest) {
        ++early_oldest;
        latest_oldest = std::max(latest_oldest, closed_after[i]);
      }
      if (i >= kStallers - kNewest) ++early_newest;
    }
    std::printf(
        "[ figures ] %s proxy, %d stallers (bound %d) made in %lld ms: the good peer's first call "
        "served %lld ms after; closed within %lld ms of their connection: %d of the %d oldest (the "
        "last after %lld ms), %d of the %d newest\n",
        tls ? "TLS" : "plain", connected, kBound, static_cast<long long>(storm_end - storm_at),
        static_cast<long long>(served_ms), static_cast<long long>(kEarlyMs), early_oldest, kOldest,
        static_cast<long long>(latest_oldest), early_newest, kNewest);
    // Generous: a quiet machine serves it in a few tens of milliseconds.
    EXPECT_LT(served_ms, 5000);
    if (tls) {
      EXPECT_GE(early_oldest, kOldest * 9 / 10);
      EXPECT_LE(early_newest, kNewest / 20);
    } else {
      EXPECT_EQ(early_oldest + early_newest, 0);
    }
#if defined(__GLIBC__)
    if (heap && tls) {
      std::printf("[ figures ] heap held by %d stallers, %lld ms after them: %zu KiB\n", connected,
                  static_cast<long long>(heap_at), grown >> 10);
      // At most the bound's worth of handshakes and a plain peer's channel for each; told apart
      // from what all of them would hold only before the handshake bound has ended them.
      if (heap_at < static_cast<int64_t>(rpcwire::kHandshakeBoundMs)) {
        EXPECT_LT(grown, size_t{kBound} * (size_t{256} << 10) + size_t{kStallers} * (64 << 10));
      }
    }
#endif
    EXPECT_TRUE(testsupport::EchoWorks(first, "first, still"));
    Stop();
  }
#endif
}

// A proxy stopped with handshakes under way leaves none of them counted on the I/O threads that
// live on (here for a channel of the process's own): a proxy started after it has the whole bound
// for its own peers, and none of them is ended early.
TEST_F(ProxyTlsTest, HandshakesOfAStoppedProxyLeaveTheBoundWhole) {
  NEED_CERTS();
#if !defined(RPCWIRE_TLSENGINE_BUILT)
  GTEST_SKIP() << "this build has no TLS engine";
#else
  constexpr int kBound = rpcwire::kMaxHandshakes;
  constexpr int64_t kEarlyMs = rpcwire::kHandshakeBoundMs * 3 / 4;
  std::string why;
  if (!HaveDescriptors(kBound, &why)) GTEST_SKIP() << why;
  const std::vector<uint8_t> hello = ClientHello();
  ASSERT_GT(hello.size(), 16u);
  // Keeps an I/O thread of the process alive through the proxy's stop: it connects, for ever, to
  // a port nobody listens on.
  testsupport::PortHold nobody;
  CNetSocket* keeper = create_rpcwire("127.0.0.1", nobody.port(), 1, -1);
  ASSERT_NE(keeper, nullptr);
  struct Round {
    const char* what;
    int stallers;
  };
  // The first fills the bound and is stopped in mid-handshake; the second stays below it.
  const Round rounds[] = {{"stopped in mid-handshake", kBound}, {"after the stop", kBound * 3 / 4}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    ASSERT_NE(StartTlsProxyWithAClient(), nullptr);
    std::vector<testsupport::RawSocket> stallers(static_cast<size_t>(r.stallers));
    std::vector<int64_t> connected_at;
    const int connected = Stall(&stallers, &connected_at, port_, hello.data(), 5);
    const int64_t storm_end = NowMs();
    ASSERT_GE(connected, r.stallers * 9 / 10);
    // Peers are admitted in the order they came: with a later one served, every staller has its
    // session.
    CNetSocket* later = Client();
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(WaitFor([&] { return testsupport::EchoWorks(later, "later"); }, kWaitMs));
    if (&r == &rounds[0]) {
      Stop();
      continue;
    }
    const std::vector<int64_t> closed_after =
        WatchCloses(stallers, connected_at, storm_end + kEarlyMs);
    int early = 0;
    for (const int64_t ms : closed_after) early += ms >= 0 && ms < kEarlyMs ? 1 : 0;
    EXPECT_EQ(early, 0) << "of " << connected << " stallers, below the bound";
    Stop();
  }
  release_rpcwire(keeper);
#endif
}

}  // namespace
