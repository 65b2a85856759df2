// IPv4 sockets and datagrams: the exported functions that are the same everywhere, over the
// per-OS sockets. The blocking stream calls are in posix_socket.cc and win_socket.cc.
#include <cstdio>
#include <cstring>

#include "ipv4_text.h"
#include "osbase.h"
#include "osbase_os.h"

namespace {

// Parses the address that sys_Bind and sys_SendTo take. An empty, null or "0" ip is any address
// when `any_ok`. The rule is ipv4_text.h's: stricter than inet_pton, like the rest of rpcwire.
bool MakeEndpoint(const char* ip, int port, bool any_ok, osbase::Endpoint* at) {
  if (port < 0 || port > 65535) return false;
  at->port = static_cast<uint16_t>(port);
  if (ip == nullptr || ip[0] == '\0' || std::strcmp(ip, "0") == 0) {
    at->ip = 0;
    return any_ok;
  }
  return platform_text::ParseIpv4(ip, &at->ip);
}

}  // namespace

int osbase::EndFailedSend(int sock, int rc, bool partial) {
  if (!partial && rc != ERR_NOT_CONNECTED) return rc;
  ShutdownSocket(sock);
  return ERR_NOT_CONNECTED;
}

extern "C" OSBASE_API int sys_Socket(int family, int type, int protocol) {
  if (family != OSBASE_AF_INET) return -1;
  if (type != OSBASE_SOCK_STREAM && type != OSBASE_SOCK_DGRAM) return -1;
  return osbase::OpenSocket(type == OSBASE_SOCK_STREAM, protocol);
}

extern "C" OSBASE_API int sys_Bind(int sock, const char* ip, int port) {
  osbase::Endpoint at;
  if (!MakeEndpoint(ip, port, true, &at)) return ERR_FAILED;
  return osbase::BindSocket(sock, at);
}

extern "C" OSBASE_API int sys_RecvFrom(int sock, void* buffer, int size, char ip[OSBASE_IP_SIZE],
                                       uint16_t* port) {
  if (size < 0 || (buffer == nullptr && size > 0)) return ERR_FAILED;
  osbase::Endpoint from;
  const int n = osbase::ReceiveDatagram(sock, buffer, size, &from);
  if (n < 0) return n;
  if (ip != nullptr) {
    std::snprintf(ip, OSBASE_IP_SIZE, "%u.%u.%u.%u", from.ip >> 24, (from.ip >> 16) & 255,
                  (from.ip >> 8) & 255, from.ip & 255);
  }
  if (port != nullptr) *port = from.port;
  return n;
}

extern "C" OSBASE_API int sys_SendTo(int sock, const char* ip, int port, const void* data,
                                     int length) {
  if (length < 0 || (data == nullptr && length > 0)) return ERR_FAILED;
  osbase::Endpoint to;
  if (!MakeEndpoint(ip, port, false, &to)) return ERR_FAILED;
  return osbase::SendDatagram(sock, to, data, length);
}
