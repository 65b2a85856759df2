// The TLS engine on every system it is built for: which material a config is refused for, with
// what code and words (the same on every system); what a client's first flight looks like on a
// real loopback connection; and a full handshake between a client and a server session.
// Under Wine, whose SChannel and key storage can do less than Windows', what cannot be done is
// told apart from a failure by the system's own answer, and skipped with that answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tlsengine.h"

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <sys/socket.h>
#include <sys/stat.h>
#endif

namespace {

using testsupport::NowMs;

// Every wait of a test ends by this bound, far beyond what a loaded machine needs.
constexpr int64_t kDeadlineMs = 30000;

// The Wine version when the test runs under Wine (its ntdll says so), else empty.
std::string WineVersion() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  using Fn = const char*(__cdecl*)();
  auto fn = ntdll == nullptr ? nullptr
                             : reinterpret_cast<Fn>(reinterpret_cast<void*>(
                                   GetProcAddress(ntdll, "wine_get_version")));
  if (fn != nullptr) return fn();
#endif
  return "";
}

const std::string& CertDir() {
#if defined(RPCWIRE_TEST_CERT_DIR)
  static const std::string dir = RPCWIRE_TEST_CERT_DIR;
  return dir;
#else
  return testsupport::TestCertDir(RPCWIRE_SOURCE_DIR);
#endif
}

std::string Cert(const std::string& name) {
  return CertDir() + "/" + name;
}

// A private file of the test's own: mode 0600 where modes exist, as a key must have.
void WritePrivate(const std::string& path, const std::string& content) {
  testsupport::WriteFile(path, content);
#if !defined(_WIN32)
  ::chmod(path.c_str(), 0600);
#endif
}

struct Made {
  int rc;
  std::string reason;
  tlse_config* config;
};

Made MakeConfig(int role, const std::string& ca, const std::string& cert, const std::string& key,
                int verify) {
  tlse_options o{};
  o.role = role;
  o.ca_file = ca.empty() ? nullptr : ca.c_str();
  o.cert_file = cert.empty() ? nullptr : cert.c_str();
  o.key_file = key.empty() ? nullptr : key.c_str();
  o.verify_client = verify;
  Made m{0, "", nullptr};
  char reason[512] = "unset";
  m.rc = tlse_config_create(&o, &m.config, reason, sizeof reason);
  m.reason = reason;
  return m;
}

// Whether Wine's key storage refuses a private key that Windows takes: then no config with a
// certificate can be made there, and the reason names the refusal.
bool WineRefusesKeys(const Made& m) {
  return !WineVersion().empty() && m.rc == TLSE_ERR_FILE &&
         m.reason.find("the system's key storage refused the key") != std::string::npos;
}

TEST(TlsMaterial, RefusedWhenTheConfigIsMadeWithTheSameCodeAndWordsEverywhere) {
  ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";
  testsupport::TempDir dir;
  const std::string garbage = dir.File("garbage.pem");
  WritePrivate(garbage, "this is not PEM at all\n");
  const std::string ca = Cert("ca.pem");
  struct Case {
    const char* what;
    int role;
    std::string ca, cert, key;
    int verify;
    int code;
    std::vector<std::string> words;  // each must be in the reason
  };
  const Case cases[] = {
      {"CA file missing",
       TLSE_CLIENT,
       dir.File("nowhere.pem"),
       "",
       "",
       0,
       TLSE_ERR_FILE,
       {"CA file ", "nowhere.pem", "No such file or directory"}},
      {"CA file is a directory",
       TLSE_CLIENT,
       dir.path(),
       "",
       "",
       0,
       TLSE_ERR_FILE,
       {"CA file ", "is a directory"}},
      {"CA file not PEM",
       TLSE_CLIENT,
       garbage,
       "",
       "",
       0,
       TLSE_ERR_FILE,
       {"CA file ", "garbage.pem", "holds no PEM certificate"}},
      {"certificate missing",
       TLSE_SERVER,
       "",
       dir.File("none.pem"),
       Cert("server.key"),
       0,
       TLSE_ERR_FILE,
       {"certificate file ", "none.pem", "No such file or directory"}},
      {"certificate not PEM",
       TLSE_SERVER,
       "",
       garbage,
       Cert("server.key"),
       0,
       TLSE_ERR_FILE,
       {"certificate file ", "garbage.pem", "holds no usable PEM certificate"}},
      {"key missing",
       TLSE_SERVER,
       "",
       Cert("server.pem"),
       dir.File("none.key"),
       0,
       TLSE_ERR_FILE,
       {"key file ", "none.key", "No such file or directory"}},
      {"key not PEM",
       TLSE_SERVER,
       "",
       Cert("server.pem"),
       garbage,
       0,
       TLSE_ERR_FILE,
       {"key file ", "garbage.pem", "holds no unencrypted PEM private key"}},
      {"key of another certificate",
       TLSE_SERVER,
       "",
       Cert("server.pem"),
       Cert("client.key"),
       0,
       TLSE_ERR_KEY_MISMATCH,
       {"key file ", "client.key", "is not the key of certificate ", "server.pem"}},
      {"client key of another certificate",
       TLSE_CLIENT,
       ca,
       Cert("client.pem"),
       Cert("other-client.key"),
       0,
       TLSE_ERR_KEY_MISMATCH,
       {"other-client.key", "client.pem"}},
      {"client without CA",
       TLSE_CLIENT,
       "",
       "",
       "",
       0,
       TLSE_ERR_ARG,
       {"a CA file to verify the server with"}},
      {"server without certificate",
       TLSE_SERVER,
       ca,
       "",
       "",
       2,
       TLSE_ERR_ARG,
       {"a certificate file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Made m = MakeConfig(c.role, c.ca, c.cert, c.key, c.verify);
    EXPECT_EQ(m.rc, c.code) << m.reason;
    EXPECT_EQ(m.config, nullptr);
    for (const std::string& w : c.words) EXPECT_NE(m.reason.find(w), std::string::npos) << m.reason;
    tlse_config_free(m.config);
  }
}

// What a config tells of its own certificate: its validity period as the certificate states it,
// whether or not that period holds today (the config is made either way), and an error when
// there is no certificate or a pointer is null.
TEST(TlsMaterial, AConfigTellsItsOwnCertificatesDatesWithoutJudgingThem) {
  ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";
  constexpr int64_t kDay = 86400;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Case {
    const char* what;
    const char* cert;  // made into a server's config; null: a client's without a certificate
    int rc;
    int64_t not_before, not_after;  // 0, 0 with a certificate: two years that hold today
  };
  const Case cases[] = {
      {"no certificate", nullptr, TLSE_ERR_ARG, -1, -1},
      {"valid", "server", 0, 0, 0},
      {"expired", "expired", 0, 1577836800 /* 2020-01-01 */, 1580428800 /* 2020-01-31 */},
      {"not yet valid", "future", 0, 4070908800 /* 2099-01-01 */, 4102358400 /* 2099-12-31 */},
  };
  std::string refused;  // Wine's answer, when it cannot make a config with a certificate
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.cert ? c.cert : "";
    const Made m = c.cert ? MakeConfig(TLSE_SERVER, "", Cert(name + ".pem"), Cert(name + ".key"), 0)
                          : MakeConfig(TLSE_CLIENT, Cert("ca.pem"), "", "", 0);
    if (WineRefusesKeys(m)) {
      refused = m.reason;
      continue;
    }
    ASSERT_EQ(m.rc, 0) << m.reason;
    int64_t from = -1;
    int64_t until = -1;
    EXPECT_EQ(tlse_config_cert_dates(m.config, nullptr, &until), TLSE_ERR_ARG);
    EXPECT_EQ(tlse_config_cert_dates(m.config, &from, nullptr), TLSE_ERR_ARG);
    EXPECT_EQ(tlse_config_cert_dates(m.config, &from, &until), c.rc);
    tlse_config_free(m.config);
    if (c.rc != 0 || c.not_after != 0) {
      EXPECT_EQ(from, c.not_before);  // untouched on an error
      EXPECT_EQ(until, c.not_after);
    } else {
      EXPECT_LE(from, now);
      EXPECT_GT(until, now);
      EXPECT_EQ(until - from, 730 * kDay);
    }
  }
  EXPECT_EQ(tlse_config_cert_dates(nullptr, nullptr, nullptr), TLSE_ERR_ARG);
  if (!refused.empty()) {
    GTEST_SKIP() << "Wine " << WineVersion() << " cannot import a private key, so no config has a "
                 << "certificate there (the case without one passed): " << refused;
  }
}

// The bytes a peer sent within the deadline, until `enough` holds of them or it closes.
template <typename Enough>
std::vector<uint8_t> ReceiveUntil(testsupport::RawSocket& s, Enough enough) {
  std::vector<uint8_t> got;
  const int64_t until = NowMs() + kDeadlineMs;
  while (!enough(got) && NowMs() < until) {
    if (!s.WaitForBytes(100)) continue;
    char chunk[4096];
#if defined(_WIN32)
    const int n = ::recv(static_cast<SOCKET>(s.fd()), chunk, sizeof chunk, 0);
#else
    const int n = static_cast<int>(::recv(s.fd(), chunk, sizeof chunk, 0));
#endif
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  return got;
}

// Whether a ClientHello record lists TLS 1.3 in its supported_versions: read off the wire, field
// by field.
bool OffersTls13(const std::vector<uint8_t>& r) {
  auto at = [&](size_t i) -> size_t { return i < r.size() ? r[i] : 0; };
  auto u16 = [&](size_t i) { return (at(i) << 8) | at(i + 1); };
  size_t i = 5 + 4 + 2 + 32;
  i += 1 + at(i);
  i += 2 + u16(i);
  i += 1 + at(i);
  const size_t end = i + 2 + u16(i);
  for (i += 2; i + 4 <= end && i + 4 <= r.size(); i += 4 + u16(i + 2)) {
    if (u16(i) != 43) continue;
    for (size_t v = i + 5; v + 1 < i + 5 + at(i + 4); v += 2) {
      if (u16(v) == 0x0304) return true;
    }
  }
  return false;
}

TEST(TlsMaterial, AClientsFirstFlightIsAHelloForTls13OrNothing) {
  ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";
  const Made m = MakeConfig(TLSE_CLIENT, Cert("ca.pem"), "", "", 0);
  ASSERT_EQ(m.rc, 0) << m.reason;
  testsupport::RawListener listener;
  ASSERT_TRUE(listener.valid());
  testsupport::RawSocket client;
  ASSERT_TRUE(client.Connect(listener.port()));
  testsupport::RawSocket server = listener.Accept();
  ASSERT_TRUE(server.valid());

  tlse_session* s = nullptr;
  char why[256];
  ASSERT_EQ(tlse_session_create(m.config, "localhost", &s, why, sizeof why), 0) << why;
  const int rc = tlse_handshake(s);
  std::vector<uint8_t> flight(TLSE_BUFFER_SIZE);
  const int taken = tlse_take(s, flight.data(), flight.size());
  ASSERT_GE(taken, 0);
  flight.resize(static_cast<size_t>(taken));
  ASSERT_TRUE(client.Send(flight));
  client.Close();
  const std::vector<uint8_t> got = ReceiveUntil(server, [](const std::vector<uint8_t>&) {
    return false;  // until the client's close
  });
  const std::string reason = tlse_reason(s);
  tlse_session_free(s);
  tlse_config_free(m.config);

  if (rc == TLSE_ERR_PROTOCOL && !WineVersion().empty() &&
      reason.find("offers no TLS 1.3") != std::string::npos) {
    // The engine refuses to send a hello without TLS 1.3 at all: nothing went out.
    EXPECT_TRUE(got.empty()) << got.size() << " bytes went out";
    GTEST_SKIP() << "Wine " << WineVersion() << ": " << reason;
  }
  ASSERT_EQ(rc, TLSE_WANT_INPUT) << reason;
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got.size(), static_cast<size_t>(5 + ((got[3] << 8) | got[4]))) << "one record, whole";
  EXPECT_EQ(got[0], 22) << "a handshake record";
  EXPECT_EQ(got[1], 3);
  EXPECT_EQ(got[5], 1) << "a ClientHello";
  EXPECT_TRUE(OffersTls13(got));
}

// ---- A full handshake over loopback ------------------------------------------------------------

// One end over a blocking socket: handshake, then the client says "ping" and the server answers
// "pong". The end's result code, its peer name and its reason.
struct End {
  int rc = 1;
  std::string peer;
  std::string reason;
};

int Flush(tlse_session* s, testsupport::RawSocket& sock) {
  unsigned char out[TLSE_BUFFER_SIZE];
  int n;
  while ((n = tlse_take(s, out, sizeof out)) > 0) {
    if (!sock.Send(out, static_cast<size_t>(n))) return -1;
  }
  return 0;
}

// Receives what arrived and feeds it: false when the peer closed or the deadline passed.
bool Fill(tlse_session* s, testsupport::RawSocket& sock, int64_t until) {
  std::vector<uint8_t> got = ReceiveUntil(
      sock, [&](const std::vector<uint8_t>& g) { return !g.empty() || NowMs() > until; });
  if (got.empty()) return false;
  size_t off = 0;
  while (off < got.size()) {
    const int fed = tlse_feed(s, got.data() + off, got.size() - off);
    if (fed <= 0) return fed == 0 ? false : true;  // an error shows at the next call
    off += static_cast<size_t>(fed);
  }
  return true;
}

void RunEnd(tlse_config* config, const char* name, testsupport::RawSocket* sock, End* out) {
  const int64_t until = NowMs() + kDeadlineMs;
  tlse_session* s = nullptr;
  char why[256];
  out->rc = tlse_session_create(config, name, &s, why, sizeof why);
  if (out->rc != 0) {
    out->reason = why;
    return;
  }
  const bool client = name != nullptr;
  int rc;
  while ((rc = tlse_handshake(s)) == TLSE_WANT_INPUT || rc == TLSE_WANT_OUTPUT) {
    if (Flush(s, *sock) != 0 || (rc == TLSE_WANT_INPUT && !Fill(s, *sock, until))) break;
  }
  char word[4] = {};
  if (rc == 0) {
    char peer[256];
    tlse_peer_name(s, peer, sizeof peer);
    out->peer = peer;
    if (client) rc = tlse_write(s, "ping", 4) == 4 ? 0 : -1;
    Flush(s, *sock);
    size_t got = 0;
    while (rc == 0 && got < 4) {
      const int n = tlse_read(s, word + got, 4 - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == TLSE_WANT_INPUT) {
        Flush(s, *sock);
        if (!Fill(s, *sock, until)) rc = -2;
      } else {
        rc = n;
      }
    }
    if (rc == 0 && std::memcmp(word, client ? "pong" : "ping", 4) != 0) rc = -3;
    if (rc == 0 && !client) rc = tlse_write(s, "pong", 4) == 4 ? 0 : -1;
  }
  Flush(s, *sock);  // an alert after a failure, so the peer learns why
  out->rc = rc;
  out->reason = tlse_reason(s);
  tlse_session_free(s);
  sock->Close();
}

TEST(TlsMaterial, AHandshakeOverLoopbackLetsInAndRefusesWhomItShould) {
  ASSERT_FALSE(CertDir().empty()) << "scripts/make-test-ca.sh failed";
  struct Case {
    const char* what;
    const char* server_cert;
    const char* client_cert;  // or null
    int verify;
    const char* name;
    int client_rc, server_rc;
    const char* client_words;    // in the client's reason when it fails
    const char* peer_of_server;  // the client's name the server sees when both succeed
  };
  const Case cases[] = {
      {"by address", "server", nullptr, TLSE_VERIFY_NONE, "127.0.0.1", 0, 0, "", ""},
      {"by name, with a client certificate", "server", "client", TLSE_VERIFY_REQUIRED, "localhost",
       0, 0, "", "rpcwire-client"},
      {"wrong name", "other-name", nullptr, TLSE_VERIFY_NONE, "localhost", TLSE_ERR_NAME, 1,
       "name mismatch", ""},
      {"expired", "expired", nullptr, TLSE_VERIFY_NONE, "localhost", TLSE_ERR_EXPIRED, 1, "expired",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sc = std::string(c.server_cert);
    const Made server =
        MakeConfig(TLSE_SERVER, Cert("ca.pem"), Cert(sc + ".pem"), Cert(sc + ".key"), c.verify);
    if (WineRefusesKeys(server)) {
      GTEST_SKIP() << "Wine " << WineVersion() << " cannot import a private key (so no server, "
                   << "and no client certificate): " << server.reason;
    }
    ASSERT_EQ(server.rc, 0) << server.reason;
    const std::string cc = c.client_cert ? c.client_cert : "";
    const Made client = MakeConfig(TLSE_CLIENT, Cert("ca.pem"), cc.empty() ? "" : Cert(cc + ".pem"),
                                   cc.empty() ? "" : Cert(cc + ".key"), 0);
    ASSERT_EQ(client.rc, 0) << client.reason;
    testsupport::RawListener listener;
    ASSERT_TRUE(listener.valid());
    testsupport::RawSocket to_server;
    ASSERT_TRUE(to_server.Connect(listener.port()));
    testsupport::RawSocket to_client = listener.Accept();
    ASSERT_TRUE(to_client.valid());
    End ce, se;
    std::thread t(RunEnd, server.config, nullptr, &to_client, &se);
    RunEnd(client.config, c.name, &to_server, &ce);
    t.join();
    EXPECT_EQ(ce.rc, c.client_rc) << ce.reason;
    if (c.server_rc == 0) {
      EXPECT_EQ(se.rc, 0) << se.reason;
      EXPECT_EQ(ce.peer, c.name);
      EXPECT_EQ(se.peer, c.peer_of_server);
    } else {
      EXPECT_NE(se.rc, 0) << "the server went on with a client that refused it";
    }
    if (c.client_rc != 0) {
      EXPECT_NE(ce.reason.find(c.client_words), std::string::npos) << ce.reason;
    }
    tlse_config_free(server.config);
    tlse_config_free(client.config);
  }
}

}  // namespace
