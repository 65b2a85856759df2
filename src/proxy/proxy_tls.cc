// The proxy's TLS listener: the material its settings name, checked when the proxy starts so
// that nothing missing is found only at the first peer, and the TLS side of each admitted peer.
#include <ctime>

#include "proxy/proxy_state.h"
#include "proxy/setting_rules.h"
#include "trace/trace.h"

namespace rpcwire {
namespace proxy {

namespace {
const char* const kClientModes[] = {"none", "optional", "required"};

// Why the listener's own certificate must not be served now ("" when it may), by the validity
// the engine read from it. An engine too old to tell it fails the start rather than let it go on
// without the check.
std::string CertificateProblem(const TlsEngine* engine, tlse_config* config,
                               const std::string& path) {
  int64_t from = 0;
  int64_t until = 0;
  const bool told =
      engine->config_cert_dates != nullptr && engine->config_cert_dates(config, &from, &until) == 0;
  return CertificateDatesProblem(path, told, from, until,
                                 static_cast<int64_t>(std::time(nullptr)));
}
}  // namespace

bool StartTls(std::string* why) {
  ProxyState& s = State();
  const SettingValues& v = s.tls_settings;
  if (!v.tls) return true;
  *why = TlsSettingsProblem(v);
  if (!why->empty()) return false;
  const TlsEngine* engine = LoadTlsEngine();
  if (engine == nullptr) {
    *why = std::string("the TLS engine ") + TlsEngineName() + " cannot be loaded";
    return false;
  }
  tlse_options o{};
  o.role = TLSE_SERVER;
  o.cert_file = v.tls_cert.c_str();
  o.key_file = v.tls_key.c_str();
  o.ca_file = v.tls_ca.empty() ? nullptr : v.tls_ca.c_str();
  o.verify_client = v.tls_client;
  tlse_config* config = nullptr;
  char reason[512] = "";
  if (engine->config_create(&o, &config, reason, sizeof reason) != 0) {
    *why = reason;
    return false;
  }
  // The engine makes a config with a certificate out of its dates (a client refuses it at every
  // handshake); a proxy that started with one would only look up.
  *why = CertificateProblem(engine, config, v.tls_cert);
  if (!why->empty()) {
    engine->config_free(config);
    return false;
  }
  s.tls_engine = engine;
  s.tls_config = config;
  return true;
}

void TraceTls() {
  const ProxyState& s = State();
  if (s.tls_config == nullptr) return;
  const SettingValues& v = s.tls_settings;
  write_trace(TRACE_PROGRESS, nullptr, 0, nullptr,
              "proxy accepts TLS only, certificate %s, client certificates %s%s%s.",
              v.tls_cert.c_str(), kClientModes[v.tls_client], v.tls_ca.empty() ? "" : " from ",
              v.tls_ca.c_str());
}

void StopTls() {
  ProxyState& s = State();
  if (s.tls_config != nullptr) s.tls_engine->config_free(s.tls_config);
  s.tls_config = nullptr;
  s.tls_engine = nullptr;
}

TlsLink* AcceptedTls(const ProxyState& s, bool* failed) {
  *failed = false;
  if (s.tls_config == nullptr) return nullptr;
  TlsLink* link = TlsLink::ForAccepted(s.tls_engine, s.tls_config);
  *failed = link == nullptr;
  return link;
}

}  // namespace proxy
}  // namespace rpcwire
