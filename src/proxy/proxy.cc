// Starting and stopping the proxy service.
#include <string>
#include <vector>

#include "conx.h"
#include "journal.h"
#include "osbase.h"
#include "proxy/proxy_state.h"
#include "trace/trace.h"

namespace rpcwire {
namespace proxy {
namespace {
// "不支持的接口或指令." in the GBK code page, as peers that ask for the description expect it.
constexpr char kUnsupportedDesc[] =
    "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xBD\xD3\xBF\xDA\xBB\xF2\xD6\xB8\xC1\xEE.";
static_assert(sizeof kUnsupportedDesc == 20, "19 bytes and the terminator");

// An access control fails closed: a list that is there but cannot be read is never taken for
// "admit everyone", and TLS asked for is never given up for a plain start. The start stops before
// it takes any socket, and the reason goes to the log library, loaded for this one trace, since
// no other sink exists before a start.
void RefuseStart(int line, const char* format, const char* why) {
  ProxyState& s = State();
  if (s.log_library == -1) s.log_library = sys_LoadLibrary(s.log_library_name.c_str());
  if (s.log_library != -1) {
    rpcwire::SetTraceSink(
        reinterpret_cast<journal_traces_fn>(sys_GetProcAddress(s.log_library, "traces")));
    rpcwire::LearnTraceLevel();
  }
  TraceSettingWarnings();
  write_trace(rpcwire::TRACE_ERROR, kSource, line, "proxy_init", format, why);
  rpcwire::SetTraceSink(nullptr);
  if (s.log_library != -1) sys_FreeLibrary(s.log_library);
  s.log_library = -1;
}
}  // namespace
}  // namespace proxy
}  // namespace rpcwire

using namespace rpcwire::proxy;  // NOLINT: this file is the proxy's own entry point

extern "C" {

RPCWIRE_API int proxy_init(void) {
  ProxyState& s = State();
  if (s.running.load(std::memory_order_acquire)) return 0;
  LoadConfigLibrary();
  ReadSettings();
  if (CurrentInfo().port == 0) {
    UnloadConfigLibrary();
    return ERR_FAILED;
  }
  if (!s.allow_unusable.empty()) {
    RefuseStart(165,
                "setting allow cannot be read (%s); the proxy does not start rather than admit "
                "every address.",
                s.allow_unusable.c_str());
    UnloadConfigLibrary();
    return ERR_FAILED;
  }
  std::string tls_why;
  if (!StartTls(&tls_why)) {
    RefuseStart(166,
                "TLS asked for, but %s; the proxy does not start rather than accept peers "
                "in the clear.",
                tls_why.c_str());
    UnloadConfigLibrary();
    return ERR_FAILED;
  }
  if (s.udp_socket == -1) s.udp_socket = sys_Socket(OSBASE_AF_INET, OSBASE_SOCK_DGRAM, 0);
  if (s.udp_socket == -1) {
    write_trace(rpcwire::TRACE_WARNING, kSource, 168, "proxy_init",
                "create udp conx return error.");
    StopTls();
    return ERR_FAILED;
  }
  if (sys_Bind(s.udp_socket, nullptr, kDiscoveryPort) != 0) {
    write_trace(rpcwire::TRACE_WARNING, kSource, 174, "proxy_init",
                "bind udp port(30001) return error.");
    // The socket is of no further use; a later start makes a fresh one.
    sys_CloseSocket(s.udp_socket);
    s.udp_socket = -1;
    StopTls();
    return ERR_FAILED;
  }
  if (s.log_library == -1) {
    s.log_library = sys_LoadLibrary(s.log_library_name.c_str());
    if (s.log_library != -1) {
      auto sink = reinterpret_cast<journal_traces_fn>(sys_GetProcAddress(s.log_library, "traces"));
      rpcwire::SetTraceSink(sink);
      rpcwire::LearnTraceLevel();
    }
  }
  // Read before there was a sink; now that there may be one, the unusable settings are told.
  TraceSettingWarnings();
  TraceAllowList();
  TraceTls();
  s.refused_not_allowed.store(0, std::memory_order_relaxed);
  if (!s.lock.Init()) {
    // Every guard of the proxy's lists would be a no-op: refuse to start rather than run unlocked.
    write_trace(rpcwire::TRACE_WARNING, kSource, 176, "proxy_init", "create lock return error.");
    sys_CloseSocket(s.udp_socket);
    s.udp_socket = -1;
    StopTls();
    return ERR_FAILED;
  }
  s.running.store(1, std::memory_order_release);
  set_err_desc(ERR_UNSUPPORTED, kUnsupportedDesc);
  proxy_regist_fun("regist_message", RegistMessageHandler);
  proxy_regist_fun("unregist_message", UnregistMessageHandler);
  proxy_regist_fun("send_messages", SendMessagesHandler);
  proxy_regist_fun("get_err_descs", GetErrDescsHandler);
  s.thread = sys_CreateThread(ProxyThread, nullptr, 0);
  return 0;
}

RPCWIRE_API int proxy_deinit(void) {
  ProxyState& s = State();
  if (!s.running.load(std::memory_order_acquire)) return 0;
  UnloadConfigLibrary();
  rpcwire::SetTraceSink(nullptr);
  if (s.log_library != -1) sys_FreeLibrary(s.log_library);
  s.log_library = -1;
  s.running.store(0, std::memory_order_release);
  if (s.thread != -1) {
    sys_WaitForSingleObject(s.thread, -1);
    sys_CloseHandle(s.thread);
    s.thread = -1;
  }
  // The channels the proxy thread handed over are gone once the reaper is done.
  WaitForReaper();
  std::vector<CNetSocket*> channels;
  {
    rpcwire::ScopedLock guard(s.lock);
    if (s.udp_socket != -1) sys_CloseSocket(s.udp_socket);
    s.udp_socket = -1;
    if (s.listen_handle != -1) conx_close(s.listen_handle);
    s.listen_handle = -1;
    for (const PeerEntry& e : s.peers) {
      if (e.channel != nullptr) channels.push_back(e.channel);
    }
    channels.insert(channels.end(), s.graveyard.begin(), s.graveyard.end());
    s.graveyard.clear();
    ClearRegistry();
    s.peers.clear();
  }
  // Outside the proxy lock: a handler still running on one of these channels may be waiting
  // for that lock, and each destruction waits for its channel's handlers.
  for (CNetSocket* channel : channels) DestroyPeerChannel(channel);
  // No channel is left to make a session from the configuration.
  StopTls();
  s.lock.Destroy();
  return 0;
}

}  // extern "C"
