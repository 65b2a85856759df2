// POSIX sockets for conx.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "conx_os.h"

namespace conx {
namespace {

sockaddr_in Address(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

bool SetNonBlocking(int sock, bool on) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(sock, F_SETFL, flags) == 0;
}

// A TCP socket that a child process does not inherit: a spawned program must not keep our
// listening port or a peer's connection open after we close them.
int NewTcpSocket() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return kNoSocket;
  if (fcntl(sock, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(sock);
    return kNoSocket;
  }
  return sock;
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool SocketsReady() {
  return true;
}

int OpenListener(uint32_t ip, uint16_t port, uint16_t* bound_port) {
  int sock = NewTcpSocket();
  if (sock == kNoSocket) return kNoSocket;
  // Lets a restarted server bind again while old connections of the port sit in TIME_WAIT; on
  // Linux it never lets a second live listener share the port.
  int one = 1;
  sockaddr_in a = Address(ip, port);
  socklen_t len = sizeof a;
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(sock, SOMAXCONN) != 0 || !SetNonBlocking(sock, true) ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(sock);
    return kNoSocket;
  }
  *bound_port = ntohs(a.sin_port);
  return sock;
}

bool WaitReadable(int sock, int ms) {
  pollfd p{sock, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

int AcceptPeer(int listener) {
  for (;;) {
    int sock = ::accept(listener, nullptr, nullptr);
    if (sock >= 0) {
      if (fcntl(sock, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(sock);
        return kNoSocket;
      }
      return sock;
    }
    // A peer that reset while waiting in the backlog is not a reason to stop looking.
    if (errno == EINTR || errno == ECONNABORTED) continue;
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
  if (::connect(*sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Connect::kDone;
  if (errno == EINPROGRESS || errno == EINTR) return Connect::kPending;
  CloseSocket(*sock);
  *sock = kNoSocket;
  return Connect::kFailed;
}

Connect PollConnect(int sock, int ms) {
  pollfd p{sock, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Connect::kPending;
  if (n < 0) return Connect::kFailed;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    return Connect::kFailed;
  }
  return Connect::kDone;
}

bool PrepareConnected(int sock) {
  // Connecting to a free port of the ephemeral range can meet itself (a simultaneous open of one
  // socket); that is nobody's server, so it counts as a failed attempt.
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      SameEndpoint(local, peer)) {
    return false;
  }
  int one = 1;
  return ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
         SetNonBlocking(sock, false);
}

bool PeerAddress(int sock, uint32_t* ip, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  *ip = ntohl(a.sin_addr.s_addr);
  *port = ntohs(a.sin_port);
  return true;
}

void CloseSocket(int sock) {
  if (sock != kNoSocket) ::close(sock);
}

}  // namespace conx
