// The rules by which the proxy takes each of its settings, compiled into the library and into the
// rpcwire command, so that the command tells before a start what the library will make of every
// value, and the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rpcwire {
namespace proxy {

// What the proxy takes from section [proxy], but for the allow list, which is read on its own
// (another source can replace it, and one that cannot be read stops the start).
struct SettingValues {
  std::string desc;
  std::string ip;
  uint16_t port = 0;     // 0: the start fails
  uint16_t timeout = 0;  // 65535 for the setting -1: the peers' channels never resend
  int deliver_wait_ms = 0;
  // TLS on the listening socket. A TLS value that cannot be taken is never replaced by another
  // (a plain start in its place would be a quiet downgrade): its sentence goes to tls_unusable
  // instead of a warning, and the proxy does not start.
  bool tls = false;
  std::string tls_cert;  // PEM files; "" when not set
  std::string tls_key;
  std::string tls_ca;
  int tls_client = 0;        // a tlse_verify value: 0 none, 1 optional, 2 required
  std::string tls_unusable;  // "" while every TLS value could be taken
};

struct SettingRule {
  const char* key;
  const char* fallback;  // the text taken when the key is missing
  // Takes text (the value, or the fallback for a missing key) into *out. "" when it was taken as
  // it is; otherwise one sentence from the key on that names the value used instead.
  std::string (*take)(const std::string& text, SettingValues* out);
};

// port, desc, ip, timeout, deliver_wait, tls, tls_cert, tls_key, tls_ca and tls_client, in this
// order.
extern const SettingRule kSettingRules[];
extern const size_t kSettingRuleCount;

constexpr const char* kAllowKey = "allow";

// Why the TLS values taken into `values` do not make a TLS listener ("" when they do, or when TLS
// is off): a value that could not be taken, or one that needs another (on without a certificate
// or key, client certificates asked for without the CA they must chain to). The files
// themselves are judged when the proxy starts.
std::string TlsSettingsProblem(const SettingValues& values);

// Why a TLS listener must not start with the certificate of file `path` at `now`, from the
// validity period the engine read from it (seconds since 1970-01-01 UTC; `known` false when the
// engine could not tell it, as one older than this library cannot): "" while the period holds.
// A listener that starts with a certificate out of its dates would only be refused by every
// client.
std::string CertificateDatesProblem(const std::string& path, bool known, int64_t not_before,
                                    int64_t not_after, int64_t now);

// The sentence for tls keys that are set while TLS is off ("" when TLS is on or none is set):
// they are ignored, and the proxy listens in the clear, as tls = off says. `set` names the keys
// found in the settings.
std::string IgnoredTlsKeysWarning(const SettingValues& values, const std::vector<std::string>& set);

// The sentence for a key found again on further lines ("line 7", "lines 7, 9"), which are ignored.
std::string RepeatedKeyWarning(const std::string& key, const std::string& lines);

}  // namespace proxy
}  // namespace rpcwire
