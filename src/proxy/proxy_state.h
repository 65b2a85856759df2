// The proxy service's process-wide state, shared by its settings, registry, bridge, discovery and
// peer code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvstore.h"
#include "netfun/net_socket.h"
#include "netfun/tls_link.h"
#include "proxy/allow_list.h"
#include "proxy/setting_rules.h"
#include "rpcwire_proxy.h"

namespace rpcwire {
namespace proxy {

constexpr uint16_t kDiscoveryPort = RPCWIRE_DISCOVERY_PORT;
constexpr uint16_t kDefaultPort = 9999;
constexpr const char* kDefaultDesc = "Local";
constexpr const char* kDefaultIp = "0.0.0.0";
constexpr const char* kDefaultTimeout = "-1";
constexpr const char* kSection = "proxy";
constexpr const char* kSource = "proxy";
// A freshly accepted peer that has not connected within this bound counts as dead.
constexpr uint32_t kConnectBoundMs = 2000;
// How long one bridged message delivery waits for the subscriber's answer, unless the setting
// "deliver_wait" (milliseconds, 1 to 600000) says otherwise; a late answer counts as 0.
constexpr int kDefaultDeliverWaitMs = RPCWIRE_DELIVER_WAIT_DEFAULT_MS;
constexpr int kMaxDeliverWaitMs = RPCWIRE_DELIVER_WAIT_MAX_MS;
// Deliveries to one subscriber that may wait for its answers at once; further messages to it are
// dropped (with a trace) until one of them ends.
constexpr int kMaxDeliveriesInFlight = 16;

#if defined(_WIN32)
constexpr const char* kConfigLibrary = "kvstore.dll";
constexpr const char* kLogLibrary = "journal.dll";
#else
constexpr const char* kConfigLibrary = "libkvstore.so";
constexpr const char* kLogLibrary = "libjournal.so";
#endif

// One element of the peer list: a connected peer, or (port 0, no channel) a blocked address.
struct PeerEntry {
  char ip[RPCWIRE_IP_SIZE];
  uint16_t port;
  CNetSocket* channel;  // owned; null in a block entry
};

// Lock order: `lock` (the proxy lock) before any channel's lock; `info_mutex` and
// `registry_mutex` are leaves, never held while calling out. Channels leave the peer list under
// `lock` and are destroyed after it is released, so a handler that waits for the proxy lock
// never blocks the destruction of its own channel.
struct ProxyState {
  std::atomic<uint8_t> running{0};

  rpcwire::Mutex info_mutex;
  ProxyInfo info GUARDED_BY(info_mutex) = {};  // every copy in or out is whole
  std::atomic<int> deliver_wait_ms{kDefaultDeliverWaitMs};

  // The configuration library and what is resolved from it; application threads only.
  int64_t config_library = -1;
  kvstore_files_writes_fn files_writes = nullptr;
  kvstore_files_save_fn files_save = nullptr;
  kvstore_get_cfg_fn get_cfg = nullptr;
  kvstore_modify_cfg_fn modify_cfg = nullptr;
  kvstore_get_sys_cfg_fn get_sys_cfg = nullptr;
  kvstore_modify_sys_cfg_fn modify_sys_cfg = nullptr;
  kvstore_get_log_path_fn get_log_path = nullptr;
  std::string config_library_name = kConfigLibrary;
  std::string log_library_name = kLogLibrary;

  // Who may connect and probe: made by ReadSettings while the proxy is stopped and only read
  // while it runs (by the proxy thread), so it needs no lock.
  AllowList allow;
  // Where the list came from ("setting allow" or the override variable), for its traces.
  const char* allow_source = "setting allow";
  // Why the setting allow is there but cannot be read, "" when it can (or is absent): the proxy
  // then refuses to start, since no list would admit everyone. Application threads only.
  std::string allow_unusable;
  // Peers refused since the start because the allow list does not admit their address; the
  // proxy thread counts, anyone may read.
  std::atomic<uint64_t> refused_not_allowed{0};
  uint32_t refused_traced_at = 0;  // clock tick of the last refusal trace; proxy thread only

  // The TLS settings read at the start (ReadSettings), and, while a proxy with tls = on runs, the
  // engine and the configuration each accepted peer's session is made from. Made by proxy_init
  // before the proxy thread starts, freed by proxy_deinit after the last peer channel is gone;
  // only read meanwhile (by the proxy thread), so they need no lock.
  SettingValues tls_settings;
  const TlsEngine* tls_engine = nullptr;
  tlse_config* tls_config = nullptr;

  int64_t log_library = -1;
  int udp_socket = -1;            // the proxy thread's alone while it runs
  rpcwire::CriticalSection lock;  // the proxy lock
  int64_t thread = -1;
  int listen_handle GUARDED_BY(lock) = -1;
  std::vector<PeerEntry> peers GUARDED_BY(lock);
  // Channels stopped by a handler that disconnected its own peer; the proxy thread frees them.
  std::vector<CNetSocket*> graveyard GUARDED_BY(lock);

  // Channels that left the peer list wait here for the reaper, a pool task that destroys them
  // off the proxy thread; at most one runs at a time. reap_mutex is a leaf lock.
  rpcwire::Mutex reap_mutex;
  std::condition_variable reaped;  // the reaper ended
  std::vector<CNetSocket*> doomed GUARDED_BY(reap_mutex);
  bool reaping GUARDED_BY(reap_mutex) = false;

  std::mutex registry_mutex;  // guards the registry in registry.cc
};

ProxyState& State();

ProxyInfo CurrentInfo();

// Settings.
void LoadConfigLibrary();
void UnloadConfigLibrary();
void ReadSettings();
// Traces, once, a warning for each setting the last ReadSettings could not take as it was.
void TraceSettingWarnings();
int WriteIntSetting(const char* key, int value);
// Traces what the allow list read at the start holds: each entry it could not take (a warning),
// and the list in effect. Called once tracing is up.
void TraceAllowList();

// TLS on the listening socket (proxy_tls.cc).
// Makes the TLS configuration that the settings ask for: true when TLS is off or the
// configuration is made; false, with the reason in `why`, when anything it needs is missing or
// unusable. Application thread, at the start.
bool StartTls(std::string* why);
// Traces what StartTls made (nothing for a plain proxy), once tracing is up.
void TraceTls();
// Frees the configuration, once no channel uses it. Application thread, at the stop.
void StopTls();
// The TLS side of a peer's channel accepted by a TLS proxy. Null when the proxy is plain, and
// when `failed` is set, no memory for it.
TlsLink* AcceptedTls(const ProxyState& s, bool* failed);

// Registry.
int Dispatch(CNetFun* rec, const char* name, void* user_data);
void ClearRegistry();

// Message bridge.
int RegistMessageHandler(CNetFun* rec);
int UnregistMessageHandler(CNetFun* rec);
int SendMessagesHandler(CNetFun* rec);
int GetErrDescsHandler(CNetFun* rec);
int ForwardMessage(const char* text, int value, void* context);

// Discovery.
// Answers the probes that have arrived, at most a few, without waiting. True when a datagram was
// taken (answered or not): more may be waiting.
bool AnswerProbe();
// Builds the reply to a probe from one consistent copy of the info.
void BuildProbeReply(const uint8_t probe[RPCWIRE_PROBE_SIZE],
                     uint8_t reply[RPCWIRE_PROBE_REPLY_SIZE]);

// Peers.
int ProxyThread(void*);
// Ends a peer's channel for good: stops it, ends its subscriptions (waiting for a delivery in
// progress on it), then frees it. Never with the proxy lock held.
void DestroyPeerChannel(CNetSocket* channel);
// Waits until the reaper has destroyed every channel handed to it. Without the proxy lock.
void WaitForReaper();

// Test seams: the file names the proxy start loads its libraries by.
void SetLibraryNamesForTesting(const char* config_library, const char* log_library);

}  // namespace proxy
}  // namespace rpcwire
