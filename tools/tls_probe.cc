// The engine loaded by name, as the library loads it, and a blocking handshake over a plain
// socket with every wait bounded.
#include "tls_probe.h"

#include <chrono>
#include <ctime>

#include "os.h"
#include "osbase.h"
#include "proxy/setting_rules.h"
#include "tlsengine.h"

namespace rpcwire_cli {
namespace {

#if defined(_WIN32)
constexpr const char* kEngineLibrary = "tlsengine.dll";
#else
constexpr const char* kEngineLibrary = "libtlsengine.so";
#endif
// How long a completed handshake waits for the listener's verdict on our certificate: in TLS 1.3
// it comes after the client's handshake is complete, one round trip later.
constexpr int kVerdictWaitMs = 300;

struct Engine {
  bool ok = false;
  decltype(&tlse_config_create) config_create = nullptr;
  decltype(&tlse_config_free) config_free = nullptr;
  decltype(&tlse_session_create) session_create = nullptr;
  decltype(&tlse_session_free) session_free = nullptr;
  decltype(&tlse_feed) feed = nullptr;
  decltype(&tlse_take) take = nullptr;
  decltype(&tlse_handshake) handshake = nullptr;
  decltype(&tlse_read) read = nullptr;
  // Null with an engine older than the call: the listener's dates cannot be checked.
  decltype(&tlse_config_cert_dates) cert_dates = nullptr;
  decltype(&tlse_reason) reason = nullptr;
};

template <typename Fn>
bool Resolve(int64_t lib, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(sys_GetProcAddress(lib, name));
  return *out != nullptr;
}

const Engine& Load() {
  static const Engine engine = [] {
    Engine e;
    const int64_t lib = sys_LoadLibrary(kEngineLibrary);
    if (lib == OSBASE_NO_HANDLE) return e;
    e.ok = Resolve(lib, "tlse_config_create", &e.config_create) &&
           Resolve(lib, "tlse_config_free", &e.config_free) &&
           Resolve(lib, "tlse_session_create", &e.session_create) &&
           Resolve(lib, "tlse_session_free", &e.session_free) &&
           Resolve(lib, "tlse_feed", &e.feed) && Resolve(lib, "tlse_take", &e.take) &&
           Resolve(lib, "tlse_handshake", &e.handshake) && Resolve(lib, "tlse_read", &e.read) &&
           Resolve(lib, "tlse_reason", &e.reason);
    if (e.ok) Resolve(lib, "tlse_config_cert_dates", &e.cert_dates);
    return e;
  }();
  return engine;
}

std::string NoEngine() {
  return std::string("the TLS engine ") + kEngineLibrary +
         " cannot be loaded (this build or host has no TLS)";
}

// A configuration made from `m`, or null with the reason in *why. Free with config_free.
tlse_config* MakeConfig(const Engine& e, const TlsMaterial& m, bool listener, std::string* why) {
  tlse_options o{};
  o.role = listener ? TLSE_SERVER : TLSE_CLIENT;
  o.ca_file = m.ca.empty() ? nullptr : m.ca.c_str();
  o.cert_file = m.cert.empty() ? nullptr : m.cert.c_str();
  o.key_file = m.key.empty() ? nullptr : m.key.c_str();
  o.verify_client = listener ? m.verify_client : 0;
  tlse_config* config = nullptr;
  char reason[512] = "";
  if (e.config_create(&o, &config, reason, sizeof reason) != 0) {
    *why = reason[0] != '\0' ? reason : "the TLS material cannot be used";
    return nullptr;
  }
  return config;
}

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sends what the session wants sent; false when the peer is gone.
bool SendAll(const Engine& e, tlse_session* s, int sock) {
  unsigned char buffer[TLSE_BUFFER_SIZE];
  for (int n; (n = e.take(s, buffer, sizeof buffer)) > 0;) {
    if (sys_Send(sock, buffer, n) != n) return false;
  }
  return true;
}

// Receives what comes within wait_ms and feeds it: 1 fed, 0 nothing came in time, -1 the peer
// closed, or the session's error (below -1).
int Receive(const Engine& e, tlse_session* s, int sock, int wait_ms) {
  if (sys_Select(&sock, 1, wait_ms) != 0) return 0;
  unsigned char buffer[TLSE_BUFFER_SIZE];
  const int n = sys_Recv(sock, buffer, sizeof buffer);
  if (n <= 0) return -1;
  const int fed = e.feed(s, buffer, static_cast<size_t>(n));
  return fed < 0 ? fed : 1;
}

std::string Handshake(const Engine& e, tlse_session* s, int sock, const std::string& at,
                      int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int rc = e.handshake(s);
    const bool sent = SendAll(e, s, sock);
    if (rc == 0) break;
    if (rc != TLSE_WANT_INPUT && rc != TLSE_WANT_OUTPUT) {
      if (rc == TLSE_ERR_NOT_TLS) return at + " is not speaking TLS (a plain peer)";
      return e.reason(s);
    }
    if (!sent) return at + " closed the connection in the TLS handshake";
    if (rc == TLSE_WANT_OUTPUT) continue;
    const int got = Receive(e, s, sock, LeftMs(deadline));
    if (got == 0) {
      return at + " did not answer the TLS handshake within " + std::to_string(timeout_ms) +
             " ms (not a TLS proxy?)";
    }
    if (got == -1) {
      return at +
             " closed the connection in the TLS handshake (not a TLS proxy, or its allow "
             "list refuses this address?)";
    }
    if (got == TLSE_ERR_NOT_TLS) return at + " is not speaking TLS (a plain peer)";
    if (got < 0) return e.reason(s);
  }
  // Complete on our side; a listener that refuses our certificate says so now.
  const Clock::time_point verdict_by = Clock::now() + std::chrono::milliseconds(kVerdictWaitMs);
  while (LeftMs(verdict_by) > 0) {
    unsigned char plain[256];
    const int r = e.read(s, plain, sizeof plain);
    SendAll(e, s, sock);
    if (r >= 0 || r == TLSE_CLOSED) return "";
    if (r != TLSE_WANT_INPUT) return e.reason(s);
    const int got = Receive(e, s, sock, LeftMs(verdict_by));
    if (got == 0) return "";
    if (got == -1) return at + " closed the connection after the TLS handshake";
    if (got < 0) return e.reason(s);
  }
  return "";
}

// Why a listener of `config` must not serve its certificate now, as the proxy judges it: by the
// validity the engine read from it.
std::string CertificateProblem(const Engine& e, tlse_config* config, const std::string& path) {
  int64_t from = 0;
  int64_t until = 0;
  const bool told = e.cert_dates != nullptr && e.cert_dates(config, &from, &until) == 0;
  return rpcwire::proxy::CertificateDatesProblem(path, told, from, until,
                                                 static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace

std::string TlsMaterialProblem(const TlsMaterial& m, bool listener) {
  const Engine& e = Load();
  if (!e.ok) return NoEngine();
  std::string why;
  tlse_config* config = MakeConfig(e, m, listener, &why);
  if (config == nullptr) return why;
  if (listener) why = CertificateProblem(e, config, m.cert);
  e.config_free(config);
  return why;
}

std::string TlsHandshakeProblem(const Address& peer, const TlsMaterial& m, int timeout_ms) {
  const Engine& e = Load();
  if (!e.ok) return NoEngine();
  const std::string at = peer.ip + ":" + std::to_string(peer.port);
  std::string why;
  tlse_config* config = MakeConfig(e, m, false, &why);
  if (config == nullptr) return why;
  tlse_session* s = nullptr;
  char reason[512] = "";
  const std::string name = m.name.empty() ? peer.ip : m.name;
  if (e.session_create(config, name.c_str(), &s, reason, sizeof reason) != 0) {
    e.config_free(config);
    return reason;
  }
  int sock = -1;
  std::string error;
  const ConnectOutcome o = ConnectTcp(peer.ip, peer.port, timeout_ms, &sock, &error);
  if (o == ConnectOutcome::kConnected) {
    why = Handshake(e, s, sock, at, timeout_ms);
  } else if (o == ConnectOutcome::kRefused) {
    why = "cannot connect to " + at + ": connection refused (nothing listens there)";
  } else if (o == ConnectOutcome::kNoAnswer) {
    why = "cannot connect to " + at + ": no answer within " + std::to_string(timeout_ms) + " ms";
  } else {
    why = "cannot connect to " + at + ": " + error;
  }
  CloseTcp(sock);
  e.session_free(s);
  e.config_free(config);
  return why;
}

}  // namespace rpcwire_cli
