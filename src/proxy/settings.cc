// The proxy's settings in the configuration library, and the ProxyInfo that holds them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osbase.h"
#include "proxy/proxy_state.h"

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
  std::lock_guard<std::mutex> guard(s.info_mutex);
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

// A decimal value kept in its low 16 bits, as the settings hold ports and timeouts.
uint16_t Low16(const char* text) {
  return static_cast<uint16_t>(std::strtoll(text, nullptr, 10) & 0xFFFF);
}

// Copies a text into a fixed field, always terminated inside it.
void CopyField(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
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
  ProxyInfo next{};
  const char* port = Setting("port");
  next.port = Low16(port != nullptr ? port : "9999");

  const char* desc = Setting("desc");
  if (desc == nullptr || std::strlen(desc) >= sizeof next.desc) desc = kDefaultDesc;
  CopyField(next.desc, sizeof next.desc, desc);

  const char* ip = Setting("ip");
  if (!chk_ipaddress(ip)) ip = kDefaultIp;
  CopyField(next.ip, sizeof next.ip, ip);

  const char* timeout = Setting("timeout");
  if (timeout == nullptr || get_str_type(timeout, 0) != 1) timeout = kDefaultTimeout;
  next.timeout = Low16(timeout);

  ProxyState& s = State();
  const char* wait = Setting("deliver_wait");
  int wait_ms = kDefaultDeliverWaitMs;
  if (wait != nullptr && get_str_type(wait, 0) == 1) {
    const long long v = std::strtoll(wait, nullptr, 10);
    if (v >= 1 && v <= kMaxDeliverWaitMs) wait_ms = static_cast<int>(v);
  }
  s.deliver_wait_ms.store(wait_ms, std::memory_order_relaxed);

  std::lock_guard<std::mutex> guard(s.info_mutex);
  s.info = next;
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
    std::lock_guard<std::mutex> guard(s.info_mutex);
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
