// The TLS engine between a client and a server session over a real loopback connection: who is
// let in, who is refused and with what reason, and what goes through, byte for byte.
#include "tlsengine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "openssl_allocs.h"
#include "osbase.h"
#include "test_support.h"
#include "tls_pump.h"

namespace {

using testsupport::NowMs;
using tlstest::Side;
using tlstest::SocketPair;

// Every wait of a test ends by this bound, far beyond what a loaded machine needs.
constexpr int64_t kDeadlineMs = 60000;
// A close_notify is one record: this bound is shorter, so that one that never comes fails the test
// well within its time limit.
constexpr int64_t kCloseMs = 15000;

using tlstest::CountAllocations;

// ---- Certificates, made once per test program by the script a newcomer uses ------------------
const std::string& CertDir() {
  return testsupport::TestCertDir(RPCWIRE_SOURCE_DIR);
}

using testsupport::HaveOpenssl;

#define NEED_CERTS()                                                                           \
  do {                                                                                         \
    if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not on PATH: no certificates"; \
    ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";                       \
  } while (0)

std::string Cert(const char* name) {
  return name == nullptr ? "" : CertDir() + "/" + name;
}

struct Material {
  const char* ca;
  const char* cert;  // a file of CertDir() with its .pem, key the same name with .key; or null
};

tlse_config* MakeConfig(int role, const Material& m, int verify, std::string* why = nullptr) {
  const std::string ca = Cert(m.ca);
  const std::string cert = m.cert ? Cert(m.cert) + ".pem" : "";
  const std::string key = m.cert ? Cert(m.cert) + ".key" : "";
  tlse_options o{};
  o.role = role;
  o.ca_file = m.ca ? ca.c_str() : nullptr;
  o.cert_file = m.cert ? cert.c_str() : nullptr;
  o.key_file = m.cert ? key.c_str() : nullptr;
  o.verify_client = verify;
  tlse_config* c = nullptr;
  char reason[512];
  const int rc = tlse_config_create(&o, &c, reason, sizeof reason);
  if (why != nullptr) *why = reason;
  EXPECT_EQ(rc, 0) << reason;
  return c;
}

struct ConfigDeleter {
  void operator()(tlse_config* c) const { tlse_config_free(c); }
};
using ConfigPtr = std::unique_ptr<tlse_config, ConfigDeleter>;

// What one end of a connection saw.
struct End {
  int rc = 1;  // not run
  std::string reason;
  std::string peer;
  int64_t handshake_ms = -1;
};

// One end: handshake, then the client says "ping" and the server answers "pong", so that a
// refusal the TLS 1.3 client learns only after its handshake reaches it too.
void RunEnd(tlse_config* config, const char* peer_name, int fd, End* out) {
  const int64_t deadline = NowMs() + kDeadlineMs;
  tlse_session* s = nullptr;
  char why[512];
  int rc = tlse_session_create(config, peer_name, &s, why, sizeof why);
  if (rc != 0) {
    out->rc = rc;
    out->reason = why;
    return;
  }
  auto side = std::make_unique<Side>(s, fd, deadline);
  const int64_t start = NowMs();
  rc = side->Handshake();
  if (rc == 0) {
    out->handshake_ms = NowMs() - start;
    char name[256];
    tlse_peer_name(s, name, sizeof name);
    out->peer = name;
    char got[4];
    const bool client = peer_name != nullptr;
    rc = client ? side->WriteAll("ping", 4) : side->ReadExactly(got, 4);
    if (rc == 0) rc = client ? side->ReadExactly(got, 4) : side->WriteAll("pong", 4);
    if (rc == 0 && std::memcmp(got, client ? "pong" : "ping", 4) != 0) rc = tlstest::kCorrupt;
  }
  out->rc = rc;
  out->reason = tlse_reason(s);
  side->Finish();
  tlse_session_free(s);
}

// A client and a server session over one loopback connection, each on its own thread.
void RunPair(tlse_config* client, tlse_config* server, const char* name, End* c, End* s) {
  SocketPair pair;
  ASSERT_TRUE(pair.Open());
  std::thread server_thread(RunEnd, server, nullptr, pair.server, s);
  RunEnd(client, name, pair.client, c);
  server_thread.join();
}

// ---- Who is let in, who is refused -------------------------------------------------------------

// Any error of the engine: the side that learns of a refusal by the peer's alert.
constexpr int kAnyError = -5000;

struct HandshakeCase {
  const char* label;
  Material client;
  Material server;
  int verify;
  const char* name;  // what the client asks the server's certificate to show
  int client_rc;
  int server_rc;
  const char* client_sees;  // the verified peer names, when both succeed
  const char* server_sees;
  const char* reason;  // a part of the reason of the first side that failed
};

const HandshakeCase kHandshakeCases[] = {
    {"MutualByAddress",
     {"ca.pem", "client"},
     {"ca.pem", "server"},
     TLSE_VERIFY_REQUIRED,
     "127.0.0.1",
     0,
     0,
     "127.0.0.1",
     "rpcwire-client",
     ""},
    {"MutualByDnsName",
     {"ca.pem", "client"},
     {"ca.pem", "server"},
     TLSE_VERIFY_REQUIRED,
     "localhost",
     0,
     0,
     "localhost",
     "rpcwire-client",
     ""},
    {"ServerOfAnUnknownCa",
     {"other-ca.pem", "client"},
     {"ca.pem", "server"},
     TLSE_VERIFY_REQUIRED,
     "127.0.0.1",
     TLSE_ERR_UNKNOWN_CA,
     TLSE_ERR_UNKNOWN_CA,
     "",
     "",
     "unknown CA: the server's certificate (/CN=localhost)"},
    {"ClientOfAnUnknownCa",
     {"ca.pem", "other-client"},
     {"ca.pem", "server"},
     TLSE_VERIFY_REQUIRED,
     "127.0.0.1",
     TLSE_ERR_UNKNOWN_CA,
     TLSE_ERR_UNKNOWN_CA,
     "",
     "",
     "unknown CA: the client's certificate (/CN=rpcwire-client)"},
    {"OptionalStillRefusesAnUnknownCa",
     {"ca.pem", "other-client"},
     {"ca.pem", "server"},
     TLSE_VERIFY_OPTIONAL,
     "127.0.0.1",
     TLSE_ERR_UNKNOWN_CA,
     TLSE_ERR_UNKNOWN_CA,
     "",
     "",
     "unknown CA"},
    {"AddressNotInCertificate",
     {"ca.pem", "client"},
     {"ca.pem", "other-name"},
     TLSE_VERIFY_REQUIRED,
     "127.0.0.1",
     TLSE_ERR_NAME,
     kAnyError,
     "",
     "",
     "does not show 127.0.0.1"},
    {"DnsNameNotInCertificate",
     {"ca.pem", nullptr},
     {nullptr, "other-name"},
     TLSE_VERIFY_NONE,
     "localhost",
     TLSE_ERR_NAME,
     kAnyError,
     "",
     "",
     "name mismatch"},
    {"ExpiredServer",
     {"ca.pem", "client"},
     {"ca.pem", "expired"},
     TLSE_VERIFY_REQUIRED,
     "127.0.0.1",
     TLSE_ERR_EXPIRED,
     TLSE_ERR_EXPIRED,
     "",
     "",
     "is expired: valid 2020-01-01"},
    {"RequiredWithoutClientCertificate",
     {"ca.pem", nullptr},
     {"ca.pem", "server"},
     TLSE_VERIFY_REQUIRED,
     "127.0.0.1",
     TLSE_ERR_NO_CERT,
     TLSE_ERR_NO_CERT,
     "",
     "",
     "no client certificate"},
    {"OptionalWithoutClientCertificate",
     {"ca.pem", nullptr},
     {"ca.pem", "server"},
     TLSE_VERIFY_OPTIONAL,
     "127.0.0.1",
     0,
     0,
     "127.0.0.1",
     "",
     ""},
    {"OptionalWithClientCertificate",
     {"ca.pem", "client"},
     {"ca.pem", "server"},
     TLSE_VERIFY_OPTIONAL,
     "localhost",
     0,
     0,
     "localhost",
     "rpcwire-client",
     ""},
    {"NoneAsksForNoClientCertificate",
     {"ca.pem", "client"},
     {nullptr, "server"},
     TLSE_VERIFY_NONE,
     "127.0.0.1",
     0,
     0,
     "127.0.0.1",
     "",
     ""},
};

void PrintTo(const HandshakeCase& k, std::ostream* os) {
  *os << k.label;
}

class TlsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(TlsHandshake, EachSideEndsAsExpected) {
  NEED_CERTS();
  const HandshakeCase& k = GetParam();
  ConfigPtr client(MakeConfig(TLSE_CLIENT, k.client, TLSE_VERIFY_NONE));
  ConfigPtr server(MakeConfig(TLSE_SERVER, k.server, k.verify));
  ASSERT_TRUE(client && server);
  End c, s;
  RunPair(client.get(), server.get(), k.name, &c, &s);
  EXPECT_EQ(c.rc, k.client_rc) << "client: " << c.reason;
  if (k.server_rc == kAnyError) {
    EXPECT_LE(s.rc, TLSE_ERR_ARG) << "server: " << s.reason;
    EXPECT_GE(s.rc, TLSE_ERR_NOMEM) << "server: " << s.reason;
  } else {
    EXPECT_EQ(s.rc, k.server_rc) << "server: " << s.reason;
  }
  if (k.client_rc == 0 && k.server_rc == 0) {
    EXPECT_EQ(c.peer, k.client_sees);
    EXPECT_EQ(s.peer, k.server_sees);
    EXPECT_EQ(c.reason, "");
    EXPECT_EQ(s.reason, "");
    std::printf("handshake: client %lld ms, server %lld ms\n",
                static_cast<long long>(c.handshake_ms), static_cast<long long>(s.handshake_ms));
  } else {
    EXPECT_NE((c.reason + "|" + s.reason).find(k.reason), std::string::npos)
        << "client: " << c.reason << "\nserver: " << s.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsHandshake, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& i) {
                           return std::string(i.param.label);
                         });

// The side whose certificate the peer refused says so, with the alert the peer sent: a server
// learns it in its handshake, a TLS 1.3 client at its first read.
TEST(TlsEngine, TheRefusedSideNamesThePeersAlert) {
  NEED_CERTS();
  struct Case {
    const char* what;
    Material client, server;
    int verify;
    const char* name;
    bool server_refused;  // else the client's certificate was refused
    const char* words;    // in the refused side's reason
  };
  const Case cases[] = {
      {"name mismatch",
       {"ca.pem", nullptr},
       {nullptr, "other-name"},
       TLSE_VERIFY_NONE,
       "localhost",
       true,
       "the client refused our certificate (alert bad_certificate: "},
      {"server of an unknown CA",
       {"other-ca.pem", nullptr},
       {nullptr, "server"},
       TLSE_VERIFY_NONE,
       "localhost",
       true,
       "unknown CA: the client refused our certificate (alert unknown_ca)"},
      {"expired server",
       {"ca.pem", nullptr},
       {nullptr, "expired"},
       TLSE_VERIFY_NONE,
       "localhost",
       true,
       "the client says our certificate is expired: it refused our certificate (alert "
       "certificate_expired"},
      {"client of an unknown CA",
       {"ca.pem", "other-client"},
       {"ca.pem", "server"},
       TLSE_VERIFY_REQUIRED,
       "localhost",
       false,
       "unknown CA: the server refused our certificate (alert unknown_ca)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ConfigPtr client(MakeConfig(TLSE_CLIENT, k.client, TLSE_VERIFY_NONE));
    ConfigPtr server(MakeConfig(TLSE_SERVER, k.server, k.verify));
    ASSERT_TRUE(client && server);
    End c, s;
    RunPair(client.get(), server.get(), k.name, &c, &s);
    const End& refused = k.server_refused ? s : c;
    EXPECT_LE(refused.rc, TLSE_ERR_ARG);
    EXPECT_NE(refused.reason.find(k.words), std::string::npos) << refused.reason;
  }
}

// Many pairs at once from two shared configs: configs are read-only once sessions exist.
TEST(TlsEngine, ManySessionsShareTheirConfigs) {
  NEED_CERTS();
  ConfigPtr client(MakeConfig(TLSE_CLIENT, {"ca.pem", "client"}, TLSE_VERIFY_NONE));
  ConfigPtr server(MakeConfig(TLSE_SERVER, {"ca.pem", "server"}, TLSE_VERIFY_REQUIRED));
  ASSERT_TRUE(client && server);
  constexpr int kPairs = 16;
  std::vector<End> c(kPairs), s(kPairs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back(
        [&, i] { RunPair(client.get(), server.get(), "127.0.0.1", &c[i], &s[i]); });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> ms;
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(c[i].rc, 0) << c[i].reason;
    EXPECT_EQ(s[i].rc, 0) << s[i].reason;
    EXPECT_EQ(s[i].peer, "rpcwire-client");
    ms.push_back(c[i].handshake_ms);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%d concurrent mutual handshakes: median %lld ms, max %lld ms\n", kPairs,
              static_cast<long long>(ms[kPairs / 2]), static_cast<long long>(ms.back()));
}

// ---- A peer that does not speak TLS ------------------------------------------------------------

// An rpcwire request with slot id 22: its first byte is that of a TLS handshake record.
std::vector<uint8_t> PlainFrame() {
  testsupport::RawFrame f;
  f.id = 22;
  f.params = {"hello"};
  return testsupport::Encode(f);
}

TEST(TlsEngine, PlainClientIsToldApartAtItsFirstBytes) {
  NEED_CERTS();
  ConfigPtr server(MakeConfig(TLSE_SERVER, {nullptr, "server"}, TLSE_VERIFY_NONE));
  ASSERT_TRUE(server);
  SocketPair pair;
  ASSERT_TRUE(pair.Open());
  const std::vector<uint8_t> frame = PlainFrame();
  ASSERT_EQ(send(pair.client, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  tlse_session* s = nullptr;
  ASSERT_EQ(tlse_session_create(server.get(), nullptr, &s, nullptr, 0), 0);
  const int64_t start = NowMs();
  Side side(s, pair.server, start + kDeadlineMs);
  // The plain peer keeps its connection open: only the bytes can end the handshake.
  EXPECT_EQ(side.Handshake(), TLSE_ERR_NOT_TLS) << tlse_reason(s);
  EXPECT_LT(NowMs() - start, 5000);
  EXPECT_NE(std::string(tlse_reason(s)).find("first bytes (16 00 04 00"), std::string::npos)
      << tlse_reason(s);
  EXPECT_EQ(tlse_handshake(s), TLSE_ERR_NOT_TLS) << "an error is final";
  tlse_session_free(s);
}

TEST(TlsEngine, PlainServerIsToldApartAtItsFirstBytes) {
  NEED_CERTS();
  ConfigPtr client(MakeConfig(TLSE_CLIENT, {"ca.pem", nullptr}, TLSE_VERIFY_NONE));
  ASSERT_TRUE(client);
  SocketPair pair;
  ASSERT_TRUE(pair.Open());
  // The plain server reads the hello as it would a frame and answers with a frame of its own.
  std::thread plain([&] {
    const int64_t until = NowMs() + kDeadlineMs;
    uint8_t buf[512];
    while (recv(pair.server, buf, sizeof buf, 0) <= 0 && NowMs() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testsupport::RawFrame reply;
    reply.id = 0;
    const std::vector<uint8_t> bytes = testsupport::Encode(reply);
    send(pair.server, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  tlse_session* s = nullptr;
  ASSERT_EQ(tlse_session_create(client.get(), "127.0.0.1", &s, nullptr, 0), 0);
  Side side(s, pair.client, NowMs() + kDeadlineMs);
  EXPECT_EQ(side.Handshake(), TLSE_ERR_NOT_TLS) << tlse_reason(s);
  EXPECT_NE(std::string(tlse_reason(s)).find("first bytes (00 00 04 00"), std::string::npos)
      << tlse_reason(s);
  plain.join();
  tlse_session_free(s);
}

// ---- Files that cannot serve -------------------------------------------------------------------

struct FileCase {
  const char* label;
  int role;
  const char* ca;  // names in CertDir(); "@x" is a file of the test's own directory
  const char* cert;
  const char* key;
  int verify;
  int rc;
  const char* reason;
};

const FileCase kFileCases[] = {
    {"MissingKey", TLSE_SERVER, nullptr, "server.pem", "@absent.key", 0, TLSE_ERR_FILE,
     "absent.key: No such file or directory"},
    {"KeyIsADirectory", TLSE_SERVER, nullptr, "server.pem", "@", 0, TLSE_ERR_FILE,
     "is a directory"},
    {"KeyIsNoKey", TLSE_SERVER, nullptr, "server.pem", "@garbage.key", 0, TLSE_ERR_FILE,
     "holds no unencrypted PEM private key"},
    {"KeyReadableByOthers", TLSE_SERVER, nullptr, "server.pem", "@open.key", 0, TLSE_ERR_KEY_MODE,
     "has mode 0644: group or others may read it"},
    {"KeyReadableByGroup", TLSE_CLIENT, "ca.pem", "client.pem", "@group.key", 0, TLSE_ERR_KEY_MODE,
     "has mode 0640"},
    {"KeyOfAnotherCertificate", TLSE_SERVER, nullptr, "server.pem", "client.key", 0,
     TLSE_ERR_KEY_MISMATCH, "client.key is not the key of certificate"},
    {"MissingCertificate", TLSE_SERVER, nullptr, "@absent.pem", "server.key", 0, TLSE_ERR_FILE,
     "certificate file"},
    {"CertificateIsNoCertificate", TLSE_SERVER, nullptr, "@garbage.key", "server.key", 0,
     TLSE_ERR_FILE, "holds no usable PEM certificate"},
    {"MissingCa", TLSE_CLIENT, "@absent.pem", nullptr, nullptr, 0, TLSE_ERR_FILE, "CA file"},
    {"CaIsNoCertificate", TLSE_SERVER, "@garbage.key", "server.pem", "server.key",
     TLSE_VERIFY_REQUIRED, TLSE_ERR_FILE, "holds no PEM certificate"},
    {"ServerWithoutCertificate", TLSE_SERVER, nullptr, nullptr, nullptr, 0, TLSE_ERR_ARG,
     "a server must show one"},
    {"ClientWithoutCa", TLSE_CLIENT, nullptr, nullptr, nullptr, 0, TLSE_ERR_ARG,
     "a CA file to verify the server"},
    {"CertificateWithoutKey", TLSE_CLIENT, "ca.pem", "client.pem", nullptr, 0, TLSE_ERR_ARG,
     "both or neither"},
    {"VerifyWithoutCa", TLSE_SERVER, nullptr, "server.pem", "server.key", TLSE_VERIFY_OPTIONAL,
     TLSE_ERR_ARG, "to verify client certificates"},
};

void PrintTo(const FileCase& k, std::ostream* os) {
  *os << k.label;
}

class TlsFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(TlsFiles, AreRefusedWhenTheConfigIsMade) {
  NEED_CERTS();
  const FileCase& k = GetParam();
  testsupport::TempDir own;
  testsupport::WriteFile(own.File("garbage.key"), "-----BEGIN PRIVATE KEY-----\nnot a key\n");
  chmod(own.File("garbage.key").c_str(), 0600);
  const std::string key = testsupport::ReadFile(Cert("server.key"));
  for (auto [name, mode] :
       {std::pair<const char*, mode_t>{"open.key", 0644}, {"group.key", 0640}}) {
    testsupport::WriteFile(own.File(name), key);
    chmod(own.File(name).c_str(), mode);
  }
  auto path = [&](const char* f) -> std::string {
    if (f == nullptr) return "";
    if (f[0] == '@') return f[1] ? own.File(f + 1) : own.path();
    return Cert(f);
  };
  const std::string ca = path(k.ca), cert = path(k.cert), keyfile = path(k.key);
  tlse_options o{};
  o.role = k.role;
  o.ca_file = k.ca ? ca.c_str() : nullptr;
  o.cert_file = k.cert ? cert.c_str() : nullptr;
  o.key_file = k.key ? keyfile.c_str() : nullptr;
  o.verify_client = k.verify;
  tlse_config* c = reinterpret_cast<tlse_config*>(&o);  // must be overwritten
  char reason[512] = "untouched";
  EXPECT_EQ(tlse_config_create(&o, &c, reason, sizeof reason), k.rc) << reason;
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(std::string(reason).find(k.reason), std::string::npos) << reason;
  tlse_config_free(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsFiles, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& i) {
                           return std::string(i.param.label);
                         });

// ---- Traffic ------------------------------------------------------------------------------------

// Two connected sessions after their handshake, each with its side of the connection.
struct Connected {
  ConfigPtr client_config, server_config;
  SocketPair pair;
  tlse_session* client = nullptr;
  tlse_session* server = nullptr;
  std::unique_ptr<Side> c, s;
  ~Connected() {
    tlse_session_free(client);
    tlse_session_free(server);
  }
  // Runs fc on the client's side and fs on the server's, each on a thread of its own.
  template <typename F, typename G>
  void Both(F fc, G fs) {
    std::thread t(fs);
    fc();
    t.join();
  }
  bool Open() {
    client_config.reset(MakeConfig(TLSE_CLIENT, {"ca.pem", "client"}, TLSE_VERIFY_NONE));
    server_config.reset(MakeConfig(TLSE_SERVER, {"ca.pem", "server"}, TLSE_VERIFY_REQUIRED));
    if (!client_config || !server_config || !pair.Open()) return false;
    if (tlse_session_create(client_config.get(), "127.0.0.1", &client, nullptr, 0) != 0 ||
        tlse_session_create(server_config.get(), nullptr, &server, nullptr, 0) != 0) {
      return false;
    }
    const int64_t deadline = NowMs() + kDeadlineMs;
    c = std::make_unique<Side>(client, pair.client, deadline);
    s = std::make_unique<Side>(server, pair.server, deadline);
    int rc_c = 1, rc_s = 1;
    Both([&] { rc_c = c->Handshake(); }, [&] { rc_s = s->Handshake(); });
    EXPECT_EQ(rc_c, 0) << tlse_reason(client);
    EXPECT_EQ(rc_s, 0) << tlse_reason(server);
    return rc_c == 0 && rc_s == 0;
  }
  // Both sides end in order, and each sees the other's close_notify.
  // Each phase of a test gets the full bound again.
  void NewDeadline(int64_t ms = kDeadlineMs) {
    c->set_deadline(NowMs() + ms);
    s->set_deadline(NowMs() + ms);
  }
  void CloseInOrder() {
    NewDeadline(kCloseMs);
    int rc_c = 1, rc_s = 1;
    Both([&] { rc_c = tlse_close(client) == 0 && c->Drain() == 0 ? c->ReadUntilClosed() : -1; },
         [&] { rc_s = tlse_close(server) == 0 && s->Drain() == 0 ? s->ReadUntilClosed() : -1; });
    EXPECT_EQ(rc_c, 0) << tlse_reason(client);
    EXPECT_EQ(rc_s, 0) << tlse_reason(server);
    EXPECT_EQ(tlse_write(client, "x", 1), TLSE_ERR_ARG) << "no write after close";
  }
};

// The engine and its BIO pair allocate nothing per record. OpenSSL 3.0 itself does: the packet
// builder its record layer lays records out with keeps its sub-packets in 40-byte blocks of the
// heap (given back at once), three for each record written and one for the additional data of
// each record read, four per record that goes one way. The bound pins that, so a change that
// makes records cost more (buffers given back between records, a memory BIO) fails here.
TEST(TlsEngine, SixtyFourMiBEachWayByteForByteWithBoundedAllocations) {
  NEED_CERTS();
  ASSERT_TRUE(tlstest::AllocationCounterInstalled())
      << "OpenSSL allocated before the counter could be installed";
  CountAllocations(true);
  Connected k;
  ASSERT_TRUE(k.Open());
  const long handshake_allocations = CountAllocations(true);
  // The counter sees OpenSSL at all: a handshake cannot be done without memory.
  EXPECT_GT(handshake_allocations, 0);
  constexpr size_t kTotal = size_t{64} << 20;
  int rc_c = 1, rc_s = 1;
  k.NewDeadline();
  const int64_t start = NowMs();
  k.Both([&] { rc_c = k.c->Exchange(kTotal, 1, 2, nullptr); },
         [&] { rc_s = k.s->Exchange(kTotal, 2, 1, nullptr); });
  const int64_t ms = NowMs() - start;
  const long traffic_allocations = CountAllocations(false);
  EXPECT_EQ(rc_c, 0) << tlse_reason(k.client);
  EXPECT_EQ(rc_s, 0) << tlse_reason(k.server);
  // Full records of 16 KiB each way; a few more for the first use of each thread.
  constexpr long kRecords = 2 * static_cast<long>(kTotal / 16384);
  constexpr long kPerRecord = 4;
  EXPECT_LE(traffic_allocations, kPerRecord * kRecords + 16)
      << "OpenSSL allocated more per record than its record writer needs";
  std::printf(
      "OpenSSL allocations: %ld for both handshakes, %ld for %ld records of 64 MiB each "
      "way (%.2f per record, %lld ms)\n",
      handshake_allocations, traffic_allocations, kRecords,
      static_cast<double>(traffic_allocations) / kRecords, static_cast<long long>(ms));
  k.CloseInOrder();
}

int g_key_update_rc = 1;

TEST(TlsEngine, KeyUpdateInTheMiddleOfTraffic) {
  NEED_CERTS();
  Connected k;
  ASSERT_TRUE(k.Open());
  // The configs go while their sessions live on: each session keeps what it needs of its own.
  k.client_config.reset();
  k.server_config.reset();
  tlse_info c{}, s{};
  ASSERT_EQ(tlse_session_info(k.client, &c), 0);
  EXPECT_EQ(c.version, 0x0304);
  EXPECT_EQ(c.key_updates_sent + c.key_updates_recv, 0);
  constexpr size_t kTotal = size_t{8} << 20;
  int rc_c = 1, rc_s = 1;
  g_key_update_rc = 1;
  // The client asks halfway through its sending; the server may be done sending by then.
  k.Both(
      [&] {
        rc_c = k.c->Exchange(kTotal, 3, 4,
                             [](tlse_session* x) { g_key_update_rc = tlse_key_update(x); });
      },
      [&] { rc_s = k.s->Exchange(kTotal, 4, 3, nullptr); });
  EXPECT_EQ(rc_c, 0) << tlse_reason(k.client);
  EXPECT_EQ(rc_s, 0) << tlse_reason(k.server);
  EXPECT_EQ(g_key_update_rc, 0) << tlse_reason(k.client);
  // Then the server asks, and traffic goes on under the new keys of both sides.
  ASSERT_EQ(tlse_key_update(k.server), 0) << tlse_reason(k.server);
  k.NewDeadline();
  k.Both([&] { rc_c = k.c->Exchange(kTotal / 8, 5, 6, nullptr); },
         [&] { rc_s = k.s->Exchange(kTotal / 8, 6, 5, nullptr); });
  EXPECT_EQ(rc_c, 0) << tlse_reason(k.client);
  EXPECT_EQ(rc_s, 0) << tlse_reason(k.server);
  // Each side reads up to the other's close_notify, which follows everything else it sent.
  k.CloseInOrder();
  tlse_session_info(k.client, &c);
  tlse_session_info(k.server, &s);
  // Each asked once and answered the other's request once: a side done sending answers too.
  EXPECT_EQ(c.key_updates_sent, 2);
  EXPECT_EQ(s.key_updates_recv, 2);
  EXPECT_EQ(s.key_updates_sent, 2);
  EXPECT_EQ(c.key_updates_recv, 2);
  EXPECT_STRNE(c.cipher, "");
}

// A side that only reads still answers a request for new keys, and at once: its answer does not
// wait for plaintext of its own to send.
TEST(TlsEngine, ASideThatOnlyReadsAnswersAKeyUpdate) {
  NEED_CERTS();
  Connected k;
  ASSERT_TRUE(k.Open());
  std::vector<unsigned char> data(size_t{1} << 20, 0x5A), got(data.size());
  ASSERT_EQ(tlse_key_update(k.client), 0);
  int rc_c = 1, rc_s = 1;
  k.Both(
      [&] {
        rc_c = k.c->WriteAll(data.data(), data.size());
        if (rc_c != 0) return;
        tlse_info info{};
        rc_c = k.c->PumpUntil(
            [&] { return tlse_session_info(k.client, &info) == 0 && info.key_updates_recv > 0; },
            10000);
      },
      [&] {
        rc_s = k.s->ReadExactly(got.data(), got.size());
        if (rc_s == 0) rc_s = k.s->Drain();
      });
  EXPECT_EQ(rc_c, 0) << "no answer came: " << tlse_reason(k.client);
  EXPECT_EQ(rc_s, 0) << tlse_reason(k.server);
  EXPECT_EQ(got, data);
}

extern "C" int tlsengine_header_as_c(void);

// A client config without a CA is refused, through the header compiled as C.
TEST(TlsEngine, HeaderWorksFromC) {
  EXPECT_EQ(tlsengine_header_as_c(), 0);
}

// ---- Loaded by name, as rpcwire loads its optional libraries -----------------------------------

TEST(TlsEngine, LoadsByNameAndResolvesEveryListedCall) {
  const int64_t lib = sys_LoadLibrary("libtlsengine.so");
  ASSERT_NE(lib, OSBASE_NO_HANDLE);
  std::ifstream list(RPCWIRE_SOURCE_DIR "/cmake/exports/tlsengine.txt");
  std::string name;
  int names = 0;
  while (std::getline(list, name)) {
    EXPECT_NE(sys_GetProcAddress(lib, name.c_str()), nullptr) << name;
    ++names;
  }
  EXPECT_GT(names, 10);
  auto create = reinterpret_cast<decltype(&tlse_config_create)>(
      sys_GetProcAddress(lib, "tlse_config_create"));
  ASSERT_NE(create, nullptr);
  tlse_config* c = nullptr;
  char reason[128];
  EXPECT_EQ(create(nullptr, &c, reason, sizeof reason), TLSE_ERR_ARG);
  sys_FreeLibrary(lib);
}

}  // namespace
