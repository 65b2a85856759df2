// The proxy's settings as the command reads, checks and hands them to the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpcwire_proxy.h"

namespace rpcwire_cli {

// Section [proxy] of a settings file, each key taken by the library's own rules: what the proxy
// will use, with a sentence for each value it cannot take as written.
struct ProxySettings {
  std::string ip = "0.0.0.0";
  uint16_t port = 9999;  // 0: the library does not start
  std::string desc = "Local";
  uint16_t timeout = 65535;                            // 65535 (the setting -1): never resend
  int deliver_wait = RPCWIRE_DELIVER_WAIT_DEFAULT_MS;  // ms a bridged message waits for its answer
  std::string allow;  // the allow list as written; empty: every address may connect
  // TLS on the listening socket, as the library's rules take it (tls_unusable: a value that
  // could not be taken, which keeps the proxy from starting).
  bool tls = false;
  std::string tls_cert, tls_key, tls_ca;
  int tls_client = 0;  // 0 none, 1 optional, 2 required
  std::string tls_unusable;
  // The sentence for TLS keys the file sets while its tls is off, with the file's name ("" when
  // none): told unless the command line turns TLS on.
  std::string tls_ignored;
  // One sentence per key that could not be taken or is repeated, naming what is used instead.
  std::vector<std::string> warnings;
};

// The file the settings come from: `config` when given, else KVSTORE_FILE, else the user's
// rpcwire.ini. `named` tells whether the user named it (a missing named file is an error).
std::string SettingsPath(const std::string& config, bool* named);

// Reads the settings file. A missing file gives the defaults unless it was named. Throws
// Failure(kExitProxyStart) with one line naming the file and the reason when a named file is
// missing, or any file is not a regular file, is larger than the settings library reads, cannot
// be read, or holds a line that is neither a section, an entry nor a comment (the library would
// silently skip such a line). Every step is linear in the file's size, which is bounded.
ProxySettings ReadProxySettings(const std::string& path, bool named);

// Writes `settings` as a complete [proxy] section to `path`. Throws Failure(kExitFile).
void WriteProxySettings(const std::string& path, const ProxySettings& settings);

}  // namespace rpcwire_cli
