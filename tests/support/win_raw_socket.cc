// Winsock sockets for the test fixtures.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which brings the windows.h it needs.
#include <tlhelp32.h>

#include "test_support.h"

namespace testsupport {
namespace {

struct WinsockInit {
  WinsockInit() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
// Static initialization starts Winsock before main runs, so tests need no setup call of their own.
const WinsockInit winsock_init;

// Descriptors are held as int, with -1 for none; the cast turns -1 back into INVALID_SOCKET.
SOCKET S(int fd) {
  return static_cast<SOCKET>(fd);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Also true when the peer has closed or the connection failed, since WSAPoll reports those too;
// the recv that follows tells them from data.
bool WaitReadable(int fd, int timeout_ms) {
  WSAPOLLFD p{S(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

// Takes the descriptor by reference and resets it to -1, so closing twice does nothing the second
// time.
void CloseFd(int& fd) {
  if (fd >= 0) ::closesocket(S(fd));
  fd = -1;
}

int NewSocket(int type) {
  SOCKET s = ::socket(AF_INET, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

}  // namespace

// Port 0 asks the system for a free port, and getsockname reads back which one it chose. The
// socket is closed before the return, so the port is not reserved for the caller; PortHold keeps
// one.
uint16_t BindTcpPort(uint16_t port) {
  int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(port);
  int len = sizeof a;
  const bool bound = ::bind(S(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(S(fd), reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::closesocket(S(fd));
  return bound ? ntohs(a.sin_port) : 0;
}

bool BindUdpPort(uint16_t port) {
  int fd = NewSocket(SOCK_DGRAM);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  // The wildcard address instead of loopback alone.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(S(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(S(fd));
  return bound;
}

RawSocket::~RawSocket() {
  Close();
}
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) {
  // The source gives up the descriptor, so its destructor does not close the socket that moved.
  other.fd_ = -1;
}
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // Without this check a self-move would close the socket and lose it.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool RawSocket::Connect(uint16_t port, int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  // At least one attempt is made, even with a timeout of 0. Each attempt starts with a new socket,
  // which lets a test connect while the listener is still coming up.
  do {
    Close();
    fd_ = NewSocket(SOCK_STREAM);
    sockaddr_in a = Loopback(port);
    if (::connect(S(fd_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Turns off Nagle's delay, so small writes go out at once and not merged with later ones.
      BOOL one = TRUE;
      ::setsockopt(S(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one);
      return true;
    }
    ::Sleep(10);
  } while (NowMs() < end);
  Close();
  return false;
}

bool RawSocket::Send(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, so the loop moves on by what was taken.
    int n = ::send(S(fd_), p, static_cast<int>(size), 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> RawSocket::Recv(size_t size, int timeout_ms) {
  std::vector<uint8_t> out;
  const int64_t end = NowMs() + timeout_ms;
  while (out.size() < size) {
    // The timeout covers the whole call: of 1000 ms, if the first bytes come after 300, the next
    // wait gets at most 700.
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    char buf[65536];
    // Bytes beyond the requested size stay in the socket for the next call. For 100000 bytes the
    // first read asks for 65536 and, if that comes in full, the second for 34464.
    size_t want = size - out.size() < sizeof buf ? size - out.size() : sizeof buf;
    int n = ::recv(S(fd_), buf, static_cast<int>(want), 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Collects until the time is up or the connection ends. `closed` tells the two apart: it stays
// false on a timeout and becomes true on an orderly close or a receive error.
std::vector<uint8_t> RawSocket::RecvFor(int timeout_ms, bool* closed) {
  std::vector<uint8_t> out;
  if (closed != nullptr) *closed = false;
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    char buf[65536];
    int n = ::recv(S(fd_), buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Data that arrives before the close is read and dropped, as the end shows only after it. A reset
// counts as closed too.
bool RawSocket::WaitClosed(int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) return false;
    char buf[4096];
    int n = ::recv(S(fd_), buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

bool RawSocket::WaitForBytes(int timeout_ms) const {
  return fd_ >= 0 && WaitReadable(fd_, timeout_ms);
}

void RawSocket::Close() {
  CloseFd(fd_);
}

// Ends both directions but leaves the descriptor open, so its owner still has to close it.
void CutConnection(int fd) {
  ::shutdown(S(fd), SD_BOTH);
}

PortHold::PortHold() {
  fd_ = NewSocket(SOCK_STREAM);
  // Address reuse on both the hold and the listener lets them share the port while only one of
  // them listens (Wine needs it on both, as Linux does; Windows only on the second).
  BOOL one = TRUE;
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  if (fd_ < 0 ||
      ::setsockopt(S(fd_), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0 ||
      ::bind(S(fd_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(S(fd_), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Any failed step leaves fd_ at -1 and port_ unset. On success the socket stays bound but
    // never listens.
    CloseFd(fd_);
    return;
  }
  port_ = ntohs(a.sin_port);
}

PortHold::~PortHold() {
  Release();
}
void PortHold::Release() {
  CloseFd(fd_);
}

RawListener::RawListener(uint16_t port, bool shared) {
  fd_ = NewSocket(SOCK_STREAM);
  // For a port that a PortHold keeps; the option only counts when set before bind.
  if (shared && fd_ >= 0) {
    BOOL one = TRUE;
    ::setsockopt(S(fd_), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  }
  sockaddr_in a = Loopback(port);
  // Once listen succeeds the system completes connections by itself, so one thread can Connect
  // first and Accept afterwards.
  if (::bind(S(fd_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(S(fd_), 16) != 0) {
    CloseFd(fd_);
    return;
  }
  int len = sizeof a;
  ::getsockname(S(fd_), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() {
  Close();
}
void RawListener::Close() {
  CloseFd(fd_);
}

RawSocket RawListener::Accept(int timeout_ms) {
  // Returned without a descriptor when nothing connects in time.
  RawSocket s;
  if (fd_ < 0 || !WaitReadable(fd_, timeout_ms)) return s;
  SOCKET c = ::accept(S(fd_), nullptr, nullptr);
  if (c != INVALID_SOCKET) {
    s.fd_ = static_cast<int>(c);
    BOOL one = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  return s;
}

RawUdp::RawUdp(const char* source) {
  fd_ = NewSocket(SOCK_DGRAM);
  sockaddr_in a = Loopback(0);
  if (source != nullptr) a.sin_addr.s_addr = inet_addr(source);
  ::bind(S(fd_), reinterpret_cast<sockaddr*>(&a), sizeof a);
}

RawUdp::~RawUdp() {
  CloseFd(fd_);
}

bool RawUdp::SendTo(uint16_t port, const void* data, size_t size) {
  sockaddr_in a = Loopback(port);
  return ::sendto(S(fd_), static_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<int>(size);
}

std::vector<uint8_t> RawUdp::RecvFrom(int timeout_ms) {
  std::vector<uint8_t> out;
  // Reads one datagram at most. A timeout, an empty datagram and one longer than the buffer, which
  // Winsock reports as an error, all give an empty result.
  if (!WaitReadable(fd_, timeout_ms)) return out;
  char buf[2048];
  int n = ::recv(S(fd_), buf, sizeof buf, 0);
  if (n > 0) out.assign(buf, buf + n);
  return out;
}

}  // namespace testsupport

#include <string>

namespace testsupport {

bool RawSocket::ConnectFrom(const char* source, uint16_t port) {
  // A single attempt, unlike Connect. The local port stays 0, so the system picks it and LocalPort
  // can tell it afterwards.
  Close();
  fd_ = NewSocket(SOCK_STREAM);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(source);
  sockaddr_in a = Loopback(port);
  if (::bind(S(fd_), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(S(fd_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  return true;
}

uint16_t RawSocket::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(S(fd_), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace testsupport

namespace testsupport {

int ThreadCount() {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop counts
  // only entries owned by this process.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}

}  // namespace testsupport
