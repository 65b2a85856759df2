// The TLS configs of channels, shared by the channels made from the same material: a config costs
// the reading and checking of its files (0.4-0.8 ms), a channel with a shared one only a stat of
// each file.
#pragma once

#include <atomic>
#include <cstddef>

#include "netfun/tls_link.h"

namespace rpcwire {

// A config of the engine held by a count of owners: the links that make their sessions from it
// and the cache while it lists it. The last owner to let go frees it. Any thread.
class SharedTlsConfig {
 public:
  tlse_config* get() const { return config_; }
  // Another owner.
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The caller lets go; the config goes with the last owner.
  void Unref();

 private:
  friend SharedTlsConfig* AcquireTlsConfig(const TlsEngine*, const tlse_options&, char*, size_t);
  SharedTlsConfig(const TlsEngine* engine, tlse_config* config)
      : engine_(engine), config_(config) {}
  ~SharedTlsConfig();
  const TlsEngine* const engine_;
  tlse_config* const config_;
  std::atomic<int> refs_{1};
};

// How many configs the cache lists at most; the least recently used goes first. A config that
// leaves the cache lives on in the links that hold it.
constexpr int kCachedTlsConfigs = 8;

// A config for the options, held for the caller (who lets go with Unref). The one the cache lists
// when the role, the client verification and the file names are the same and every file's stamp
// (file_stamp.h) is what it was when that config was made; otherwise a new one, made and checked
// as tlse_config_create does (key mode, key and certificate matching, every file readable), and
// listed in place of one of the same names. A renewed certificate, a replaced key or a key file
// made readable to others is therefore judged at the next channel. Null on failure, with the
// engine's reason in `reason`; a failed config is never listed. Any thread; the cache's lock is
// not held while files are read.
SharedTlsConfig* AcquireTlsConfig(const TlsEngine* engine, const tlse_options& options,
                                  char* reason, size_t reason_size);

// Empties the cache (the engine is about to change, in tests). Any thread.
void DropTlsConfigs();

// Configs made by AcquireTlsConfig so far (not those found in the cache), for tests.
long TlsConfigsMadeForTesting();

}  // namespace rpcwire
