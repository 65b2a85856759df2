// POSIX sockets: the blocking send/receive/select calls and the IPv4 datagram helpers.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "osbase.h"
#include "osbase_os.h"

namespace {

// The one place where errno becomes a result code: the errors that mean the connection is gone
// give ERR_NOT_CONNECTED, anything else `other`.
int MapError(int err, int other) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case ENETRESET:
    case ETIMEDOUT:
      return ERR_NOT_CONNECTED;
    default:
      return other;
  }
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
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

// Waits at most `ms` until a socket whose send buffer was full can take more. False when the time
// passed or poll failed: either way the send cannot go on.
bool WaitWritable(int sock, int ms) {
  pollfd p{sock, POLLOUT, 0};
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    const int wait = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    const int rc = poll(&p, 1, wait);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

extern "C" OSBASE_API int sys_Select(const int* sockets, int count, int ms) {
  if (sockets == nullptr || count <= 0) return ERR_FAILED;
  // The worker waits before every receive, with one socket: that wait must not allocate.
  pollfd few[8];
  std::vector<pollfd> many;
  pollfd* fds = few;
  if (count > 8) {
    try {
      many.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      return ERR_FAILED;
    }
    fds = many.data();
  }
  for (int i = 0; i < count; ++i) fds[i] = pollfd{sockets[i], POLLIN, 0};
  const int64_t deadline = ms < 0 ? -1 : NowMs() + ms;
  for (;;) {
    const int wait = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    const int rc = poll(fds, static_cast<nfds_t>(count), wait);
    if (rc == 0) return OSBASE_SELECT_TIMEOUT;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ERR_FAILED;
    }
    // A hang-up or error is readable too: the next receive reports it. Only a descriptor that
    // is not a socket at all (POLLNVAL) is a failure.
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) return 0;
    }
    return ERR_FAILED;
  }
}

extern "C" OSBASE_API int sys_Recv(int sock, void* buffer, int length) {
  if (buffer == nullptr || length <= 0) return ERR_FAILED;
  for (;;) {
    const ssize_t n = recv(sock, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return ERR_NOT_CONNECTED;  // orderly close by the peer
    if (errno == EINTR) continue;
    return MapError(errno, ERR_FAILED);
  }
}

extern "C" OSBASE_API int sys_Send(int sock, const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return ERR_SEND;
  const char* p = static_cast<const char*>(data);
  int left = length;
  int64_t stalled_since = -1;
  while (left > 0) {
    // MSG_NOSIGNAL: a peer that went away is a result code, not a SIGPIPE that kills the process.
    // MSG_DONTWAIT: waiting for room happens below, where it is bounded.
    const ssize_t n = send(sock, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<int>(n);
      stalled_since = -1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int rc = n < 0 ? MapError(errno, ERR_SEND) : ERR_SEND;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer's window is full. A peer that takes no byte for OSBASE_SEND_STALL_MS has stopped
      // reading: the connection is given up below, so that the receiving side learns of it too
      // and the channel can reconnect, instead of blocking its sender (and every thread that
      // waits for the sender's lock) for good.
      const int64_t now = NowMs();
      if (stalled_since < 0) stalled_since = now;
      const int64_t budget = stalled_since + OSBASE_SEND_STALL_MS - now;
      if (budget > 0 && WaitWritable(sock, static_cast<int>(budget))) continue;
      rc = ERR_NOT_CONNECTED;  // stalled for the whole bound, or the wait itself failed
    }
    return osbase::EndFailedSend(sock, rc, p != data);
  }
  return length;
}

extern "C" OSBASE_API void sys_CloseSocket(int sock) {
  if (sock < 0) return;
  // Not retried on EINTR: Linux has released the descriptor by then, and a retry could close a
  // descriptor that another thread just opened.
  close(sock);
}

namespace osbase {

int OpenSocket(bool stream, int protocol) {
  // Close-on-exec: a child process must not keep rpcwire's ports or connections open.
  const int sock = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, protocol);
  return sock < 0 ? -1 : sock;
}

int BindSocket(int sock, const Endpoint& at) {
  const sockaddr_in a = Native(at);
  // No SO_REUSEADDR or SO_REUSEPORT: without them Linux refuses a second bind of the same port,
  // which is the exclusivity that callers rely on.
  if (bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return ERR_FAILED;
  return 0;
}

int ReceiveDatagram(int sock, void* buffer, int size, Endpoint* from) {
  sockaddr_in a;
  for (;;) {
    socklen_t len = sizeof a;
    std::memset(&a, 0, sizeof a);
    const ssize_t n =
        recvfrom(sock, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERR_FAILED;
    }
    from->ip = ntohl(a.sin_addr.s_addr);
    from->port = ntohs(a.sin_port);
    return static_cast<int>(n);
  }
}

int SendDatagram(int sock, const Endpoint& to, const void* data, int length) {
  const sockaddr_in a = Native(to);
  for (;;) {
    const ssize_t n = sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return ERR_FAILED;
  }
}

void ShutdownSocket(int sock) {
  shutdown(sock, SHUT_RDWR);
}

}  // namespace osbase
