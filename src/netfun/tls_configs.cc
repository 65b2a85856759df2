// The cache of TLS configs: a few entries, each the config of one material and the stamps of its
// files when it was made.
#include "netfun/tls_configs.h"

#include <cstdio>
#include <new>
#include <string>

#include "netfun/file_stamp.h"
#include "netfun/locks.h"

namespace rpcwire {

namespace {

// The files of a config, in a fixed order.
enum { kCa, kCert, kKey, kFiles };

struct Key {
  int role = 0;
  int verify = 0;
  std::string path[kFiles];  // "" for a file not given
  FileStamp stamp[kFiles];
};

struct Entry {
  Key key;
  SharedTlsConfig* config = nullptr;  // null: the entry is free
  uint64_t used = 0;                  // the cache's clock when last found or listed
};

struct Cache {
  Mutex mu;
  Entry entries[kCachedTlsConfigs] GUARDED_BY(mu);
  uint64_t clock GUARDED_BY(mu) = 0;
};

Cache& TheCache() {
  // Never destroyed: a channel may be released while the process exits.
  static Cache* cache = new Cache();
  return *cache;
}

std::atomic<long> g_made{0};

const char* PathOf(const char* p) {
  return p != nullptr ? p : "";
}

bool SameNames(const Key& a, const Key& b) {
  return a.role == b.role && a.verify == b.verify && a.path[kCa] == b.path[kCa] &&
         a.path[kCert] == b.path[kCert] && a.path[kKey] == b.path[kKey];
}

bool SameStamps(const Key& a, const Key& b) {
  for (int i = 0; i < kFiles; ++i) {
    if (a.stamp[i] != b.stamp[i]) return false;
  }
  return true;
}

// The key of the options with the stamps of their files now. False when a file cannot be stamped
// (missing, no access): the engine is then asked, to say why, and nothing is cached.
bool KeyOf(const tlse_options& o, Key* key) {
  key->role = o.role;
  key->verify = o.verify_client;
  const char* files[kFiles] = {PathOf(o.ca_file), PathOf(o.cert_file), PathOf(o.key_file)};
  for (int i = 0; i < kFiles; ++i) {
    key->path[i] = files[i];
    if (files[i][0] != '\0' && !StampFile(files[i], &key->stamp[i])) return false;
  }
  return true;
}

// The listed config of `key`, held for the caller, or null.
SharedTlsConfig* Find(Cache& c, const Key& key) REQUIRES(c.mu) {
  for (Entry& e : c.entries) {
    if (e.config != nullptr && SameNames(e.key, key) && SameStamps(e.key, key)) {
      e.used = ++c.clock;
      e.config->Ref();
      return e.config;
    }
  }
  return nullptr;
}

// Lists `config` under `key`, in place of the entry of the same names (older material), else of
// a free entry, else of the least recently used. Returns the config that left the list, which
// the caller lets go after the lock.
SharedTlsConfig* List(Cache& c, Key&& key, SharedTlsConfig* config) REQUIRES(c.mu) {
  Entry* at = nullptr;
  for (Entry& e : c.entries) {
    if (e.config != nullptr && SameNames(e.key, key)) {
      at = &e;
      break;
    }
  }
  for (Entry& e : c.entries) {
    if (at != nullptr) break;
    if (e.config == nullptr) at = &e;
  }
  if (at == nullptr) {
    at = &c.entries[0];
    for (Entry& e : c.entries) {
      if (e.used < at->used) at = &e;
    }
  }
  SharedTlsConfig* old = at->config;
  at->key = std::move(key);
  config->Ref();
  at->config = config;
  at->used = ++c.clock;
  return old;
}

}  // namespace

SharedTlsConfig::~SharedTlsConfig() {
  engine_->config_free(config_);
}

void SharedTlsConfig::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

SharedTlsConfig* AcquireTlsConfig(const TlsEngine* engine, const tlse_options& options,
                                  char* reason, size_t reason_size) {
  Cache& c = TheCache();
  Key key;
  bool cacheable;
  try {
    cacheable = KeyOf(options, &key);
  } catch (const std::bad_alloc&) {
    cacheable = false;
  }
  if (cacheable) {
    MutexLock lk(c.mu);
    SharedTlsConfig* found = Find(c, key);
    if (found != nullptr) return found;
  }
  // Made outside the lock: it reads and checks files. The stamps were taken before, so a file
  // changed meanwhile lists the new content under the old stamps, which the next channel finds
  // changed: at worst one config too many, never old material for new files. Two channels that
  // miss at once each make one; the later listing replaces the earlier, which lives on in its
  // own channel.
  tlse_config* config = nullptr;
  if (engine->config_create(&options, &config, reason, reason_size) != 0) return nullptr;
  g_made.fetch_add(1, std::memory_order_relaxed);
  SharedTlsConfig* shared = new (std::nothrow) SharedTlsConfig(engine, config);
  if (shared == nullptr) {
    engine->config_free(config);
    if (reason != nullptr && reason_size > 0) std::snprintf(reason, reason_size, "out of memory");
    return nullptr;
  }
  if (!cacheable) return shared;
  SharedTlsConfig* dropped;
  {
    MutexLock lk(c.mu);
    dropped = List(c, std::move(key), shared);
  }
  if (dropped != nullptr) dropped->Unref();
  return shared;
}

void DropTlsConfigs() {
  Cache& c = TheCache();
  SharedTlsConfig* dropped[kCachedTlsConfigs] = {};
  {
    MutexLock lk(c.mu);
    for (int i = 0; i < kCachedTlsConfigs; ++i) {
      dropped[i] = c.entries[i].config;
      c.entries[i].config = nullptr;
    }
  }
  for (SharedTlsConfig* d : dropped) {
    if (d != nullptr) d->Unref();
  }
}

long TlsConfigsMadeForTesting() {
  return g_made.load(std::memory_order_relaxed);
}

}  // namespace rpcwire
