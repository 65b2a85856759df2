// Winsock sockets for conx.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "conx_os.h"

namespace conx {
namespace {

SOCKET S(int sock) {
  return static_cast<SOCKET>(sock);
}

sockaddr_in Address(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

bool SetNonBlocking(int sock, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(S(sock), FIONBIO, &mode) == 0;
}

// Our interfaces carry sockets as ints; Windows hands out small handle values, but one that does
// not fit would be truncated into somebody else's handle, so it is refused.
int FromSocket(SOCKET s) {
  if (s == INVALID_SOCKET) return kNoSocket;
  if (s > static_cast<SOCKET>(INT_MAX)) {
    ::closesocket(s);
    return kNoSocket;
  }
  // A spawned program must not keep our listening port or a peer's connection open.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

int NewTcpSocket() {
  return FromSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool SocketsReady() {
  // C++ runs this initialiser once even when several threads arrive together; the library is
  // never unloaded while in use, so WSACleanup is left to process exit.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

int OpenListener(uint32_t ip, uint16_t port, uint16_t* bound_port) {
  int sock = NewTcpSocket();
  if (sock == kNoSocket) return kNoSocket;
  // SO_REUSEADDR on Windows would let another socket steal the port; exclusive use is what a
  // server wants, and Windows lets it rebind past TIME_WAIT anyway.
  BOOL one = TRUE;
  sockaddr_in a = Address(ip, port);
  int len = sizeof a;
  if (::setsockopt(S(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0 ||
      ::bind(S(sock), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(S(sock), SOMAXCONN) != 0 || !SetNonBlocking(sock, true) ||
      ::getsockname(S(sock), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(S(sock));
    return kNoSocket;
  }
  *bound_port = ntohs(a.sin_port);
  return sock;
}

bool WaitReadable(int sock, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(S(sock), &readable);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &tv) > 0;
}

int AcceptPeer(int listener) {
  for (;;) {
    SOCKET s = ::accept(S(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) return FromSocket(s);
    // A peer that reset while waiting in the backlog is not a reason to stop looking.
    if (::WSAGetLastError() == WSAECONNRESET) continue;
    return kNoSocket;
  }
}

Connect StartConnect(uint32_t ip, uint16_t port, int* sock) {
  *sock = NewTcpSocket();
  if (*sock == kNoSocket) return Connect::kFailed;
  sockaddr_in a = Address(ip, port);
  if (!SetNonBlocking(*sock, true)) {
    CloseSocket(*sock);
    *sock = kNoSocket;
    return Connect::kFailed;
  }
  if (::connect(S(*sock), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Connect::kDone;
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return Connect::kPending;
  CloseSocket(*sock);
  *sock = kNoSocket;
  return Connect::kFailed;
}

Connect PollConnect(int sock, int ms) {
  // Windows reports a failed non-blocking connect in the exception set, never as writable.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(S(sock), &writable);
  FD_SET(S(sock), &failed);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  int n = ::select(0, nullptr, &writable, &failed, &tv);
  if (n == 0) return Connect::kPending;
  if (n < 0 || FD_ISSET(S(sock), &failed)) return Connect::kFailed;
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(S(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
      err != 0) {
    return Connect::kFailed;
  }
  return Connect::kDone;
}

bool PrepareConnected(int sock) {
  sockaddr_in local{}, peer{};
  int local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(S(sock), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(S(sock), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      SameEndpoint(local, peer)) {
    return false;
  }
  BOOL one = TRUE;
  const DWORD stall = kSendStallMs;
  return ::setsockopt(S(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0 &&
         ::setsockopt(S(sock), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&stall),
                      sizeof stall) == 0 &&
         SetNonBlocking(sock, false);
}

bool PeerAddress(int sock, uint32_t* ip, uint16_t* port) {
  sockaddr_in a{};
  int len = sizeof a;
  if (::getpeername(S(sock), reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  *ip = ntohl(a.sin_addr.s_addr);
  *port = ntohs(a.sin_port);
  return true;
}

void CloseSocket(int sock) {
  if (sock != kNoSocket) ::closesocket(S(sock));
}

}  // namespace conx
