// The proxy's settings in the configuration library, and the ProxyInfo that holds them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osbase.h"
#include "proxy/proxy_state.h"
#include "proxy/setting_rules.h"
#include "trace/trace.h"

namespace rpcwire {
namespace proxy {

ProxyState& State() {
  // Never destroyed: the proxy thread and peers' channels may outlive static destruction if the
  // application exits without proxy_deinit.
  static ProxyState* state = new ProxyState();
  return *state;
}

ProxyInfo CurrentInfo() {
  ProxyState& s = State();
  rpcwire::MutexLock guard(s.info_mutex);
  return s.info;
}

void SetLibraryNamesForTesting(const char* config_library, const char* log_library) {
  ProxyState& s = State();
  s.config_library_name = config_library != nullptr ? config_library : kConfigLibrary;
  s.log_library_name = log_library != nullptr ? log_library : kLogLibrary;
}

namespace {
template <typename Fn>
Fn Resolve(int64_t library, const char* name) {
  return reinterpret_cast<Fn>(sys_GetProcAddress(library, name));
}

const char* Setting(const char* key) {
  ProxyState& s = State();
  return s.get_sys_cfg != nullptr ? s.get_sys_cfg(kSection, key) : nullptr;
}

// The settings the last ReadSettings could not take as they were, one sentence each. Read before
// tracing is up, traced once it is (TraceSettingWarnings). Application threads only.
std::vector<std::string>& SettingWarnings() {
  static std::vector<std::string>* warnings = new std::vector<std::string>();
  return *warnings;
}

void Warn(const std::string& text) {
  SettingWarnings().push_back(text);
}

// Copies a text into a fixed field, always terminated inside it.
void CopyField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}
}  // namespace

void LoadConfigLibrary() {
  ProxyState& s = State();
  if (s.config_library != -1) return;
  s.config_library = sys_LoadLibrary(s.config_library_name.c_str());
  if (s.config_library == -1) return;
  s.files_writes = Resolve<kvstore_files_writes_fn>(s.config_library, "files_writes");
  s.files_save = Resolve<kvstore_files_save_fn>(s.config_library, "files_save");
  s.get_cfg = Resolve<kvstore_get_cfg_fn>(s.config_library, "get_cfg");
  s.modify_cfg = Resolve<kvstore_modify_cfg_fn>(s.config_library, "modify_cfg");
  s.get_sys_cfg = Resolve<kvstore_get_sys_cfg_fn>(s.config_library, "get_sys_cfg");
  s.modify_sys_cfg = Resolve<kvstore_modify_sys_cfg_fn>(s.config_library, "modify_sys_cfg");
  s.get_log_path = Resolve<kvstore_get_log_path_fn>(s.config_library, "get_log_path");
}

void UnloadConfigLibrary() {
  ProxyState& s = State();
  if (s.config_library != -1) sys_FreeLibrary(s.config_library);
  s.config_library = -1;
  s.files_writes = nullptr;
  s.files_save = nullptr;
  s.get_cfg = nullptr;
  s.modify_cfg = nullptr;
  s.get_sys_cfg = nullptr;
  s.modify_sys_cfg = nullptr;
  s.get_log_path = nullptr;
}

void ReadSettings() {
  SettingWarnings().clear();
  SettingValues values;
  std::vector<std::string> tls_keys_set;
  for (size_t i = 0; i < kSettingRuleCount; ++i) {
    const SettingRule& rule = kSettingRules[i];
    const char* text = Setting(rule.key);
    const std::string warning = rule.take(text != nullptr ? text : rule.fallback, &values);
    if (!warning.empty()) Warn("setting " + warning);
    if (text != nullptr && std::strncmp(rule.key, "tls_", 4) == 0) tls_keys_set.push_back(rule.key);
  }
  // TLS material beside tls = off (or no tls at all) is most likely meant to be used: the proxy
  // still starts in the clear, as the setting says, but not in silence.
  const std::string ignored = IgnoredTlsKeysWarning(values, tls_keys_set);
  if (!ignored.empty()) Warn("setting " + ignored);
  ProxyInfo next{};
  CopyField(next.desc, sizeof next.desc, values.desc);
  CopyField(next.ip, sizeof next.ip, values.ip);
  next.port = values.port;
  next.timeout = values.timeout;

  ProxyState& s = State();
  // The list is not part of ProxyInfo: it is read here, at the start, and holds until the stop.
  const char* allow = std::getenv(kAllowEnv);
  s.allow_source = kAllowEnv;
  s.allow_unusable.clear();
  if (allow == nullptr || allow[0] == '\0') {
    allow = Setting("allow");
    s.allow_source = "setting allow";
    // A missing setting admits everyone, so a setting that is there but cannot be read must not
    // pass for a missing one: the settings library tells the two apart when asked. A file it
    // does not read at all (too large, unreadable) may hold the list, so it counts the same.
    const char* why = Setting("=allow");
    if (why != nullptr) {
      s.allow_unusable = why;
      allow = nullptr;
    }
  }
  s.allow = AllowList::Parse(allow);
  // Only the first of repeated keys counts; the others are most likely an edit gone wrong.
  for (size_t i = 0; i <= kSettingRuleCount; ++i) {
    const std::string key = i < kSettingRuleCount ? kSettingRules[i].key : kAllowKey;
    const char* repeats = Setting(("==" + key).c_str());
    if (repeats != nullptr) Warn("setting " + RepeatedKeyWarning(key, repeats));
  }
  s.deliver_wait_ms.store(values.deliver_wait_ms, std::memory_order_relaxed);
  s.tls_settings = values;

  rpcwire::MutexLock guard(s.info_mutex);
  s.info = next;
}

void TraceSettingWarnings() {
  for (const std::string& w : SettingWarnings()) {
    write_trace(TRACE_WARNING, kSource, 190, "ReadSettings", "%s", w.c_str());
  }
  SettingWarnings().clear();
}

void TraceAllowList() {
  const ProxyState& s = State();
  // A wrong entry is never dropped in silence, and never read as "everyone": it admits nobody,
  // and the operator learns which one it was.
  for (const AllowList::Rejected& r : s.allow.rejected()) {
    write_trace(TRACE_WARNING, kSource, 191, "proxy_init", "%s: entry '%s' admits nobody: %s.",
                s.allow_source, r.entry.c_str(), r.reason.c_str());
  }
  if (s.allow.restricts()) {
    write_trace(TRACE_PROGRESS, nullptr, 0, nullptr, "proxy admits peers from %u network(s) of %s.",
                static_cast<unsigned>(s.allow.size()), s.allow_source);
  }
}

int WriteIntSetting(const char* key, int value) {
  ProxyState& s = State();
  if (s.modify_sys_cfg == nullptr) return ERR_INVALID_HANDLE;
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  return s.modify_sys_cfg(kSection, key, text);
}

}  // namespace proxy
}  // namespace rpcwire

using rpcwire::proxy::State;

extern "C" {

RPCWIRE_API int proxy_get_info(ProxyInfo* out) {
  if (out == nullptr) return ERR_FAILED;
  *out = rpcwire::proxy::CurrentInfo();
  return 0;
}

RPCWIRE_API int proxy_set_info(const ProxyInfo* in) {
  if (in == nullptr) return ERR_FAILED;
  // Both texts are kept terminated inside their fields, whatever the caller passed: a field
  // without a terminator is cut to fit rather than read past.
  ProxyInfo next = *in;
  next.desc[sizeof next.desc - 1] = '\0';
  next.ip[sizeof next.ip - 1] = '\0';
  if (!chk_ipaddress(next.ip)) return ERR_BAD_IP;
  if (next.port <= 1024 || next.timeout <= 1000) return ERR_FAILED;
  rpcwire::proxy::ProxyState& s = State();
  {
    rpcwire::MutexLock guard(s.info_mutex);
    s.info = next;
  }
  if (s.modify_sys_cfg != nullptr) {
    s.modify_sys_cfg(rpcwire::proxy::kSection, "ip", next.ip);
    s.modify_sys_cfg(rpcwire::proxy::kSection, "desc", next.desc);
  }
  rpcwire::proxy::WriteIntSetting("port", next.port);
  rpcwire::proxy::WriteIntSetting("timeout", next.timeout);
  return 0;
}

}  // extern "C"
