// Fuzzes the proxy's four built-in message functions with records holding arbitrary parameters,
// checking their replies and what reaches the message facility.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osbase.h"
#include "proxy/proxy_state.h"

namespace {

struct Seen {
  int count = 0;
  std::string text;
  int value = 0;
};
Seen g_seen;

int Observer(const char* text, int value, void*) {
  ++g_seen.count;
  g_seen.text = text;
  g_seen.value = value;
  return 7;
}

int32_t Int(const std::string& s) {
  uint8_t b[4] = {};
  std::memcpy(b, s.data(), s.size() < 4 ? s.size() : 4);
  return static_cast<int32_t>(rpcwire::Load32(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rpcwire::proxy;
  static CNetSocket* channel = [] {
    auto* ch = new CNetSocket();  // never started: forwarded messages find it not connected
    regist_message(Observer, nullptr);
    return ch;
  }();
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  CNetFun& rec = channel->callee_slots[0];
  if (!rec.Take("bridge", 6, false)) std::abort();
  // The rest: parameters as (1-byte length, bytes), up to the input's end.
  std::string params[8];
  int n = 0;
  for (size_t at = 1; at < size && n < 8;) {
    // Lengths 250-255 stand for 250-260, so texts longer than the 256 a message may fill occur.
    const size_t code = data[at++];
    size_t len = code < 250 ? code : 250 + (code - 250) * 2;
    if (len > size - at) len = size - at;
    params[n].assign(reinterpret_cast<const char*>(data + at), len);
    if (rec.PushParam(params[n].data(), static_cast<int>(len)) != 0) std::abort();
    at += len;
    ++n;
  }
  g_seen = Seen();
  int r = 0;
  switch (which) {
    case 0:
      r = SendMessagesHandler(&rec);
      if (n >= 2 && params[0].size() <= 256 && params[1].size() <= 4) {
        // The text as a C string (cut at its first NUL, terminated even when 256 bytes long).
        const std::string text = params[0].substr(0, std::strlen(params[0].c_str()));
        if (r != 0 || g_seen.count != 1 || g_seen.text != text || g_seen.value != Int(params[1]))
          std::abort();
        // The reply follows the request's parameters that were not popped.
        const int held = n > 2 ? n + 1 : 1;
        if (rec.param_count != held || rec.param_table[held - 1].length != 4) std::abort();
      } else if (r != ERR_FAILED || g_seen.count != 0) {
        std::abort();
      }
      break;
    case 1:
      r = GetErrDescsHandler(&rec);
      if (n >= 1 && params[0].size() <= 4) {
        const int held = n > 1 ? n + 2 : 2;
        if (r != 0 || rec.param_count != held) std::abort();
        const ParamEntry& e = rec.param_table[held - 1];
        if (e.length < 1 || e.length > 256 || rec.buffer[e.offset + e.length - 1] != '\0' ||
            std::strlen(reinterpret_cast<const char*>(rec.buffer + e.offset)) + 1 !=
                static_cast<size_t>(e.length))
          std::abort();
      } else if (r != ERR_FAILED) {
        std::abort();
      }
      break;
    case 2:
    case 3:
      // The parameters are ignored; each adds or ends this channel's subscription, and a
      // message then still reaches the observer exactly once.
      r = which == 2 ? RegistMessageHandler(&rec) : UnregistMessageHandler(&rec);
      if (r != 0 || rec.param_count != n + 1) std::abort();
      send_messages(1, "ping");
      if (g_seen.count != 1) std::abort();
      break;
  }
  {
    rpcwire::ScopedLock guard(channel->lock);
    rec.Release();
  }
  // Subscriptions would pile up from run to run; the next run starts without any.
  unregist_message_ctx(ForwardMessage, channel, 1);
  return 0;
}
