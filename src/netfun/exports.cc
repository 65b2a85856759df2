// The exported C functions of channels, calls and parameters: argument checks around the classes.
#include <cstring>

#include "conx.h"
#include "netfun/net_socket.h"
#include "netfun/tls_link.h"
#include "rpcwire.h"

using rpcwire::ScopedLock;

namespace {
constexpr char kTlsPrefix[] = "tls:";
}  // namespace

extern "C" {

RPCWIRE_API CNetSocket* create_rpcwire(const char* ip, uint16_t port, int client, int timeout) {
  // "tls:" before the address asks for TLS: such a channel is made with its material or not at
  // all, never as a plain one.
  const bool tls = ip != nullptr && std::strncmp(ip, kTlsPrefix, sizeof kTlsPrefix - 1) == 0;
  if (tls) ip += sizeof kTlsPrefix - 1;
  if (!chk_ipaddress(ip)) return nullptr;
  rpcwire::TlsLink* link = nullptr;
  if (tls) {
    // Made before the channel and before any connection handle exists, so a failure here has
    // nothing to undo.
    link = rpcwire::TlsLink::Make(client != 0, ip);
    if (link == nullptr) return nullptr;
  }
  CNetSocket* channel = CNetSocket::Create();
  if (channel == nullptr) {
    // Until UseTls has been called the link belongs to this function; it is null for a plain
    // channel, and deleting null does nothing.
    delete link;
    return nullptr;
  }
  // Comes before Start, so the channel has its TLS link by the time it is given a handle. From
  // here on no path in this function frees the link.
  if (link != nullptr) channel->UseTls(link);
  // The result is not tested here: Start is given it whatever it is, and the cleanup below closes
  // it only when it is positive.
  const int handle = client != 0 ? conx_client(ip, port, 0, 0) : conx_server(ip, port, 0, 0);
  if (channel->Start(handle, timeout) != 0) {
    // The channel never took the handle; close what conx made for it.
    if (handle > 0) conx_close(handle);
    delete channel;
    return nullptr;
  }
  return channel;
}

// Unlike create_rpcwire, a failure never closes the handle, because it was made by the caller, who
// can still use it or close it.
RPCWIRE_API CNetSocket* create_rpcwire_conx(int conx_handle, int timeout) {
  CNetSocket* channel = CNetSocket::Create();
  if (channel == nullptr) return nullptr;  // the handle stays the caller's
  if (channel->Start(conx_handle, timeout) != 0) {
    delete channel;  // the handle stays the caller's
    return nullptr;
  }
  return channel;
}

// Null is accepted, since deleting null is a no-op, and the result is 0 in every case.
RPCWIRE_API int release_rpcwire(CNetSocket* channel) {
  delete channel;
  return 0;
}

RPCWIRE_API int rpcwire_is_connected(CNetSocket* channel) {
  return channel != nullptr && channel->IsConnected() ? 1 : 0;
}

RPCWIRE_API int regist_rpcwire_fun(CNetSocket* channel, rpcwire_process_fn callback,
                                   void* user_data) {
  if (channel == nullptr) return ERR_INVALID_HANDLE;
  return channel->RegistFun(callback, user_data);
}

RPCWIRE_API CNetFun* rpc_wire(CNetSocket* channel, const char* name, const void* data1, int length1,
                              const void* data2, int length2, const void* data3, int length3,
                              const void* data4, int length4, const void* data5, int length5,
                              const void* data6, int length6) {
  if (channel == nullptr) return nullptr;
  return channel->Call(name, data1, length1, data2, length2, data3, length3, data4, length4, data5,
                       length5, data6, length6);
}

RPCWIRE_API CNetFun* malloc_rpcwire(CNetSocket* channel, const char* name) {
  if (channel == nullptr) return nullptr;
  return channel->GetRpcWire(name);
}

RPCWIRE_API int rpc_wire_run(CNetFun* rec) {
  // Take sets active to 1 for caller records and 0 for callee records, so a record that serves an
  // incoming call is refused here with the same code as null.
  if (rec == nullptr || rec->active == 0) return ERR_STATE;
  return rec->owner->RunFun(rec->id);
}

// Gives the record back to its channel instead of deleting it: Release only changes flags and sets
// the event, and it takes no lock itself, so the owner's lock is held around it.
RPCWIRE_API int free_rpcwire(CNetFun* rec) {
  if (rec == nullptr || rec->active == 0) return -1;
  ScopedLock guard(rec->owner->lock);
  rec->Release();
  return 0;
}

RPCWIRE_API CNetSocket* get_rpcwire(CNetFun* rec) {
  return rec != nullptr ? rec->owner : nullptr;
}

RPCWIRE_API int rpcwire_push_param(CNetFun* rec, const void* data1, int length1, const void* data2,
                                   int length2, const void* data3, int length3, const void* data4,
                                   int length4, const void* data5, int length5, const void* data6,
                                   int length6) {
  if (rec == nullptr) return ERR_INVALID_HANDLE;
  return rec->PushParams(data1, length1, data2, length2, data3, length3, data4, length4, data5,
                         length5, data6, length6);
}

RPCWIRE_API int rpcwire_push_string(CNetFun* rec, const char* s1, const char* s2, const char* s3,
                                    const char* s4, const char* s5, const char* s6) {
  if (rec == nullptr) return ERR_INVALID_HANDLE;
  return rec->PushStrings(s1, s2, s3, s4, s5, s6);
}

RPCWIRE_API int rpcwire_pop_param(CNetFun* rec, void* dest1, int size1, void* dest2, int size2,
                                  void* dest3, int size3, void* dest4, int size4, void* dest5,
                                  int size5, void* dest6, int size6) {
  if (rec == nullptr) return ERR_INVALID_HANDLE;
  return rec->PopParams(dest1, size1, dest2, size2, dest3, size3, dest4, size4, dest5, size5, dest6,
                        size6);
}

RPCWIRE_API int rpcwire_pop_string(CNetFun* rec, char* dest1, char* dest2, char* dest3, char* dest4,
                                   char* dest5, char* dest6) {
  if (rec == nullptr) return ERR_INVALID_HANDLE;
  return rec->PopStrings(dest1, dest2, dest3, dest4, dest5, dest6);
}

RPCWIRE_API int rpcwire_get_cur_param_size(CNetFun* rec) {
  // With parameters present, pop_index is below param_count, because PopParam empties the record
  // as soon as the two meet; the table lookup therefore stays in range. A result of 0 means either
  // an empty record or a next parameter of length zero.
  if (rec == nullptr || rec->param_count == 0) return 0;
  return rec->param_table[rec->pop_index].length;
}

RPCWIRE_API int rpcwire_get_param_size(CNetFun* rec) {
  // Counts the 4-byte length prefix of each parameter as well: parameters of 5 and 3 bytes give (4
  // + 5) + (4 + 3) = 16. Popping one that is not the last leaves the figure as it was.
  return rec != nullptr ? rec->data_len - rec->head_len : 0;
}

RPCWIRE_API int rpcwire_get_param_count(CNetFun* rec) {
  // Parameters already popped still count, since a pop moves pop_index and not param_count, until
  // the last pop clears the record.
  return rec != nullptr ? rec->param_count : 0;
}

}  // extern "C"
