// The message bridge: four built-in functions that carry osbase's message facility to peers.
#include <cstring>

#include "osbase.h"
#include "proxy/proxy_state.h"
#include "trace/trace.h"

namespace rpcwire {
namespace proxy {
namespace {
constexpr int kTextSize = 256;  // a bridged text with its terminator, at most

int PushInt(CNetFun* rec, int32_t value) {
  uint8_t bytes[4];
  Store32(bytes, static_cast<uint32_t>(value));
  return rec->PushParam(bytes, 4);
}

// Pops a value of up to 4 bytes; a shorter one fills the low bytes and the rest stay zero.
bool PopInt(CNetFun* rec, int32_t* value) {
  uint8_t bytes[4] = {};
  if (rec->PopParam(bytes, 4) < 0) return false;
  *value = static_cast<int32_t>(Load32(bytes));
  return true;
}
}  // namespace

int RegistMessageHandler(CNetFun* rec) {
  const int r = regist_message(ForwardMessage, rec != nullptr ? rec->owner : nullptr);
  if (rec != nullptr) PushInt(rec, r);
  return 0;
}

int UnregistMessageHandler(CNetFun* rec) {
  // Only this peer's subscription ends: the callback is the same for every peer, so ending the
  // callback's registrations would cut every other subscriber off too. No wait for a delivery in
  // progress: it may be the very call this peer is answering before it hears back from us.
  const int r = rec != nullptr ? unregist_message_ctx(ForwardMessage, rec->owner, 0)
                               : unregist_message(ForwardMessage);
  if (rec != nullptr) PushInt(rec, r);
  return 0;
}

int SendMessagesHandler(CNetFun* rec) {
  if (rec == nullptr) return ERR_INVALID_HANDLE;
  // One byte more than a text may fill, so a 256-byte text without a NUL is still terminated.
  char text[kTextSize + 1] = {};
  if (rec->PopParam(text, kTextSize) < 0) return ERR_FAILED;
  int32_t value = 0;
  if (!PopInt(rec, &value)) return ERR_FAILED;
  const int r = send_messages(value, text);
  PushInt(rec, r);
  return 0;
}

int GetErrDescsHandler(CNetFun* rec) {
  if (rec == nullptr) return ERR_INVALID_HANDLE;
  int32_t code = 0;
  if (!PopInt(rec, &code)) return ERR_FAILED;
  char desc[kTextSize] = {};
  get_err_descs(code, desc);
  desc[kTextSize - 1] = '\0';
  PushInt(rec, 0);
  rec->PushParam(desc, static_cast<int>(std::strlen(desc)) + 1);
  return 0;
}

int ForwardMessage(const char* text, int value, void* context) {
  CNetSocket* channel = static_cast<CNetSocket*>(context);
  if (channel == nullptr || !channel->IsConnected() || text == nullptr) return 0;
  // A subscriber that answers slowly or never must not collect the threads that deliver to it:
  // beyond a few deliveries in flight its messages are dropped (it stays subscribed and gets
  // the next ones once it answers again), and each delivery waits a bounded time.
  if (channel->deliveries.fetch_add(1, std::memory_order_acq_rel) >= kMaxDeliveriesInFlight) {
    channel->deliveries.fetch_sub(1, std::memory_order_acq_rel);
    write_trace(TRACE_WARNING, kSource, 86, "ForwardMessage",
                "rpcwire(%d) %d deliveries unanswered, message dropped.", channel->conx_handle,
                kMaxDeliveriesInFlight);
    return 0;
  }
  uint8_t bytes[4];
  Store32(bytes, static_cast<uint32_t>(value));
  CNetFun* rec = channel->Call("send_messages", text, static_cast<int>(std::strlen(text)) + 1,
                               bytes, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                               State().deliver_wait_ms.load(std::memory_order_relaxed));
  int32_t answer = 0;
  if (rec != nullptr) {
    PopInt(rec, &answer);
    ScopedLock guard(channel->lock);
    rec->Release();
  }
  channel->deliveries.fetch_sub(1, std::memory_order_acq_rel);
  return answer >= 0 ? answer : 0;
}

}  // namespace proxy
}  // namespace rpcwire
