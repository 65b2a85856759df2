// POSIX sockets for the test fixtures.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "test_support.h"

namespace testsupport {
namespace {

// Provides the TCP and UDP sockets with which tests drive a peer over IPv4 loopback. The socket
// classes own one descriptor each, with -1 meaning none, and CloseFd restores that state. Timed
// reads wait in poll before calling recv, and the loops measure against one deadline from NowMs,
// so data trickling in does not extend the wait. RawListener::Accept hands a new descriptor to a
// RawSocket, which then owns it, while PortHold keeps a port bound without listening.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// poll also returns a positive count for a hangup or error, so a peer's close counts as readable
// and the recv that follows reports it. A timeout and a failed poll both give false.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// Takes the descriptor by reference to reset it, so a second close does nothing and cannot hit a
// number the system has since reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

uint16_t BindTcpPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(port);
  socklen_t len = sizeof a;
  // getsockname overwrites a with the bound address, which is how the port chosen for port 0
  // becomes known.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

bool BindUdpPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  // Binding the wildcard address conflicts with a socket on this port at any local address, not
  // just at 127.0.0.1.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

RawSocket::~RawSocket() {
  Close();
}
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose the connection.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool RawSocket::Connect(uint16_t port, int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  // The body runs before the deadline is checked, so even a timeout of 0 makes one attempt. Each
  // retry uses a new socket, because one whose connect failed cannot be relied on for another try.
  do {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return true;
    }
    ::usleep(10 * 1000);
  } while (NowMs() < end);
  Close();
  return false;
}

bool RawSocket::Send(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the test program. send may take only part of the data, so the loop
    // continues from the first unsent byte.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> RawSocket::Recv(size_t size, int timeout_ms) {
  std::vector<uint8_t> out;
  const int64_t end = NowMs() + timeout_ms;
  while (out.size() < size) {
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    uint8_t buf[65536];
    // Never asks for more than is still missing, so later bytes stay queued for the next call. For
    // size 70000 the first request is 65536 bytes, and if that is filled the next is 4464.
    size_t want = size - out.size() < sizeof buf ? size - out.size() : sizeof buf;
    ssize_t n = ::recv(fd_, buf, want, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<uint8_t> RawSocket::RecvFor(int timeout_ms, bool* closed) {
  std::vector<uint8_t> out;
  if (closed != nullptr) *closed = false;
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is the peer's orderly close and a negative value an error such as a reset; both set
    // `closed`, whereas running out of time leaves it false.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Reads and discards whatever arrives before the close, so call it only when those bytes are no
// longer needed.
bool RawSocket::WaitClosed(int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) return false;
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

bool RawSocket::WaitForBytes(int timeout_ms) const {
  // poll ignores a negative descriptor and would sit out the whole timeout, so an unconnected
  // socket is answered at once.
  return fd_ >= 0 && WaitReadable(fd_, timeout_ms);
}

void RawSocket::Close() {
  CloseFd(fd_);
}

void CutConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

PortHold::PortHold() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse on both the hold and the listener lets them share the port while only one of
  // them listens; a socket without it (the system's pick for port 0 included) cannot bind it.
  int one = 1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    CloseFd(fd_);
    return;
  }
  // The number stays in port_ after Release, so a test can still ask which port to listen on
  // again.
  port_ = ntohs(a.sin_port);
}

PortHold::~PortHold() {
  Release();
}
void PortHold::Release() {
  CloseFd(fd_);
}

RawListener::RawListener(uint16_t port, bool /*shared*/) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Always with address reuse here, which is what sharing a PortHold's port needs on Linux.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  // Up to the backlog, peers can finish connecting before Accept is called. On failure the
  // descriptor is closed and port_ stays 0, so valid() is false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    CloseFd(fd_);
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() {
  Close();
}
void RawListener::Close() {
  CloseFd(fd_);
}

RawSocket RawListener::Accept(int timeout_ms) {
  RawSocket s;
  if (fd_ < 0 || !WaitReadable(fd_, timeout_ms)) return s;
  s.fd_ = ::accept(fd_, nullptr, nullptr);
  if (s.fd_ >= 0) {
    int one = 1;
    ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return s;
}

RawUdp::RawUdp(const char* source) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  // Replaces only the address; port 0 from Loopback still lets the system choose a free port.
  if (source != nullptr) a.sin_addr.s_addr = inet_addr(source);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

RawUdp::~RawUdp() {
  CloseFd(fd_);
}

bool RawUdp::SendTo(uint16_t port, const void* data, size_t size) {
  sockaddr_in a = Loopback(port);
  return ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(size);
}

std::vector<uint8_t> RawUdp::RecvFrom(int timeout_ms) {
  std::vector<uint8_t> out;
  if (!WaitReadable(fd_, timeout_ms)) return out;
  // A datagram longer than 2048 bytes is cut to that size and the rest is lost. An empty datagram
  // looks the same as none arriving.
  uint8_t buf[2048];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) out.assign(buf, buf + n);
  return out;
}

}  // namespace testsupport

#include <string>

namespace testsupport {

// Binds the local end before connecting so that the peer sees `source` as the sender's address;
// the local port is left at 0 for the system to pick. Unlike Connect, this makes a single attempt.
bool RawSocket::ConnectFrom(const char* source, uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in a = Loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  return true;
}

uint16_t RawSocket::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace testsupport

namespace testsupport {

// Linux lists one directory per thread in /proc/self/task, so counting the names that do not begin
// with a dot leaves out "." and "..".
int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace testsupport
