// Winsock sockets: the blocking send/receive/select calls and the IPv4 datagram helpers.

// select() takes as many sockets as the callers may pass; Winsock's default set holds only 64.
#define FD_SETSIZE 1024
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <new>

#include "osbase.h"
#include "osbase_os.h"

namespace {

// Winsock must be started before the first call; once per process is enough, and it is never
// cleaned up because sockets may be in use until the process ends.
void StartWinsock() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

SOCKET S(int sock) {
  return static_cast<SOCKET>(static_cast<unsigned int>(sock));
}

// The one place where a Winsock error becomes a result code: the errors that mean the connection
// is gone give ERR_NOT_CONNECTED, anything else `other`.
int MapError(int err, int other) {
  switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
    case WSAENETRESET:
    case WSAETIMEDOUT:
      return ERR_NOT_CONNECTED;
    default:
      return other;
  }
}

// The OS's form of an endpoint.
sockaddr_in Native(const osbase::Endpoint& e) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = htonl(e.ip);
  return a;
}

// The most one send() call is given; see sys_Send.
constexpr int kSendPiece = 256 * 1024;

// An fd_set of the same layout as winsock's, sized for the few sockets callers pass, so that a
// wait needs no heap (the worker waits before every receive).
struct SmallFdSet {
  u_int fd_count;
  SOCKET fd_array[8];
};

// Waits at most OSBASE_SEND_STALL_MS until a socket whose send buffer was full can take more;
// false when that time passed or the wait failed.
bool WaitWritable(SOCKET s) {
  fd_set w;
  FD_ZERO(&w);
  FD_SET(s, &w);
  timeval limit{OSBASE_SEND_STALL_MS / 1000, (OSBASE_SEND_STALL_MS % 1000) * 1000};
  return select(0, nullptr, &w, nullptr, &limit) > 0;
}

}  // namespace

extern "C" OSBASE_API int sys_Select(const int* sockets, int count, int ms) {
  if (sockets == nullptr || count <= 0 || count > FD_SETSIZE) return ERR_FAILED;
  StartWinsock();
  SmallFdSet small;
  fd_set* big = nullptr;  // 8 KB with the larger set: not for the stack
  fd_set* r = reinterpret_cast<fd_set*>(&small);
  if (count > 8) {
    big = new (std::nothrow) fd_set;
    if (big == nullptr) return ERR_FAILED;
    r = big;
  }
  r->fd_count = 0;
  for (int i = 0; i < count; ++i) r->fd_array[r->fd_count++] = S(sockets[i]);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  // A peer's close makes the socket readable (recv then gives 0), as the callers expect.
  const int rc = select(0, r, nullptr, nullptr, ms < 0 ? nullptr : &limit);
  delete big;
  if (rc == 0) return OSBASE_SELECT_TIMEOUT;
  return rc > 0 ? 0 : ERR_FAILED;
}

extern "C" OSBASE_API int sys_Recv(int sock, void* buffer, int length) {
  if (buffer == nullptr || length <= 0) return ERR_FAILED;
  StartWinsock();
  const int n = recv(S(sock), static_cast<char*>(buffer), length, 0);
  if (n > 0) return n;
  if (n == 0) return ERR_NOT_CONNECTED;  // orderly close by the peer
  return MapError(WSAGetLastError(), ERR_FAILED);
}

extern "C" OSBASE_API int sys_Send(int sock, const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return ERR_SEND;
  StartWinsock();
  const char* p = static_cast<const char*>(data);
  int left = length;
  while (left > 0) {
    // In pieces: the socket's send timeout (set by conx) then bounds the time without progress,
    // not the time a large send takes as a whole.
    const int n = send(S(sock), p, left < kSendPiece ? left : kSendPiece, 0);
    if (n > 0) {
      p += n;
      left -= n;
      continue;
    }
    const int err = n < 0 ? WSAGetLastError() : 0;
    // A non-blocking socket with a full buffer: all bytes were promised, so wait (bounded) for
    // room.
    if (err == WSAEWOULDBLOCK && WaitWritable(S(sock))) continue;
    // The send timeout passed without a byte taken (WSAETIMEDOUT, mapped to a lost connection),
    // or no room came: the peer stopped reading. The socket is in no defined state after that.
    int rc = n < 0 ? MapError(err, ERR_SEND) : ERR_SEND;
    if (err == WSAEWOULDBLOCK) rc = ERR_NOT_CONNECTED;
    return osbase::EndFailedSend(sock, rc, p != data);
  }
  return length;
}

extern "C" OSBASE_API void sys_CloseSocket(int sock) {
  if (sock < 0) return;
  StartWinsock();
  closesocket(S(sock));
}

namespace osbase {

int OpenSocket(bool stream, int protocol) {
  StartWinsock();
  // Not inheritable: a child process must not keep rpcwire's ports or connections open.
  const SOCKET s = WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  if (!stream) {
    // Otherwise an ICMP "port unreachable" for an earlier datagram makes the next recvfrom fail
    // with WSAECONNRESET, although nothing about this socket is broken.
    BOOL report = FALSE;
    DWORD unused = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  }
  return static_cast<int>(s);
}

int BindSocket(int sock, const Endpoint& at) {
  const sockaddr_in a = Native(at);
  StartWinsock();
  // Without SO_EXCLUSIVEADDRUSE another socket that asks for SO_REUSEADDR could take the port
  // from under us; a bind that cannot be made exclusive is refused.
  BOOL on = TRUE;
  if (setsockopt(S(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return ERR_FAILED;
  }
  if (bind(S(sock), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return ERR_FAILED;
  return 0;
}

int ReceiveDatagram(int sock, void* buffer, int size, Endpoint* from) {
  StartWinsock();
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  int len = sizeof a;
  int n =
      recvfrom(S(sock), static_cast<char*>(buffer), size, 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) {
    // Windows reports a datagram longer than the buffer as an error, after filling the buffer
    // and dropping the rest; that is the truncation callers expect, not a failure.
    if (WSAGetLastError() != WSAEMSGSIZE) return ERR_FAILED;
    n = size;
  }
  from->ip = ntohl(a.sin_addr.s_addr);
  from->port = ntohs(a.sin_port);
  return n;
}

int SendDatagram(int sock, const Endpoint& to, const void* data, int length) {
  const sockaddr_in a = Native(to);
  StartWinsock();
  const int n = sendto(S(sock), static_cast<const char*>(data), length, 0,
                       reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return n < 0 ? ERR_FAILED : n;
}

void ShutdownSocket(int sock) {
  shutdown(S(sock), SD_BOTH);
}

}  // namespace osbase
