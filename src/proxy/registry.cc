// The proxy's function registry: handlers by exact, case-sensitive name, and the dispatch of calls.
#include <string>
#include <unordered_map>

#include "proxy/proxy_state.h"

namespace rpcwire {
namespace proxy {
namespace {
// guarded by State().registry_mutex; never destroyed, like the rest of the proxy state
std::unordered_map<std::string, proxy_handler_fn>& Registry() {
  static auto* registry = new std::unordered_map<std::string, proxy_handler_fn>();
  return *registry;
}
}  // namespace

int Dispatch(CNetFun* rec, const char* name, void*) {
  proxy_handler_fn handler = nullptr;
  {
    std::lock_guard<std::mutex> guard(State().registry_mutex);
    auto it = Registry().find(name);
    if (it != Registry().end()) handler = it->second;
  }
  // The handler runs outside the registry's lock: it may take long, and several run at once.
  return handler != nullptr ? handler(rec) : ERR_UNSUPPORTED;
}

void ClearRegistry() {
  std::lock_guard<std::mutex> guard(State().registry_mutex);
  Registry().clear();
}

}  // namespace proxy
}  // namespace rpcwire

extern "C" RPCWIRE_API int proxy_regist_fun(const char* name, proxy_handler_fn handler) {
  // A name a call could never carry, or no handler at all, would only sit in the table.
  if (name == nullptr || handler == nullptr || name[0] == '\0' ||
      std::char_traits<char>::length(name) > static_cast<size_t>(rpcwire::kMaxNameLen)) {
    return ERR_FAILED;
  }
  std::lock_guard<std::mutex> guard(rpcwire::proxy::State().registry_mutex);
  const bool inserted = rpcwire::proxy::Registry().emplace(name, handler).second;
  return inserted ? 0 : ERR_EXISTS;
}
