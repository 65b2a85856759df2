// The Windows Poller: the completion-port set of win_afd_poller.cc where the system has it, else
// WSAPoll, woken by a datagram to a loopback socket of its own; non-blocking writes with WSASend.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

#include "loop/poller.h"
#include "loop/win_afd_poller.h"

namespace rpcwire {
namespace loop {

namespace {
constexpr int kMaxChunks = 64;

SOCKET S(int sock) {
  return static_cast<SOCKET>(static_cast<unsigned>(sock));
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing, connected to `to` when
// given. -1 on failure.
int LoopbackUdp(const sockaddr_in* to, sockaddr_in* bound) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long on = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ioctlsocket(s, FIONBIO, &on) != 0 ||
      (to != nullptr && connect(s, reinterpret_cast<const sockaddr*>(to), sizeof *to) != 0)) {
    closesocket(s);
    return -1;
  }
  if (bound != nullptr) *bound = a;
  return static_cast<int>(s);
}
}  // namespace

bool SetNonBlocking(int sock) {
  u_long on = 1;
  return ioctlsocket(S(sock), FIONBIO, &on) == 0;
}

void Shutdown(int sock) {
  ::shutdown(S(sock), SD_BOTH);
}

long WriteSome(int sock, const Chunk* chunks, int count) {
  WSABUF bufs[kMaxChunks];
  if (count > kMaxChunks) count = kMaxChunks;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(chunks[i].data));
    bufs[i].len = static_cast<ULONG>(chunks[i].size);
  }
  DWORD sent = 0;
  if (WSASend(S(sock), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0) {
    return sent > 0 ? static_cast<long>(sent) : kWouldBlock;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kLost;
}

Poller::~Poller() {
  delete afd_;
  if (wake_recv_ >= 0) closesocket(S(wake_recv_));
  if (wake_send_ >= 0) closesocket(S(wake_send_));
}

bool Poller::Open() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // WSAPoll scans every socket on every wait: it stays for systems without the completion-port
  // route, and on request (RPCWIRE_POLLER=wsapoll) for comparison or as a way out.
  const char* want = std::getenv("RPCWIRE_POLLER");
  if (want == nullptr || std::strcmp(want, "wsapoll") != 0) afd_ = AfdPoller::Open();
  if (afd_ != nullptr) return true;
  sockaddr_in at;
  wake_recv_ = LoopbackUdp(nullptr, &at);
  if (wake_recv_ < 0) return false;
  wake_send_ = LoopbackUdp(&at, nullptr);
  return wake_send_ >= 0;
}

bool Poller::Add(int sock, void* token, bool read, bool write) {
  if (afd_ != nullptr) return afd_->Add(sock, token, read, write);
  {
    std::lock_guard<std::mutex> guard(mu_);
    entries_.push_back(Entry{sock, token, read, write});
  }
  Wake();
  return true;
}

bool Poller::Modify(int sock, void* token, bool read, bool write) {
  if (afd_ != nullptr) return afd_->Modify(sock, token, read, write);
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (Entry& e : entries_) {
      if (e.sock == sock) {
        e.token = token;
        e.read = read;
        e.write = write;
      }
    }
  }
  Wake();
  return true;
}

void Poller::Remove(int sock) {
  if (afd_ != nullptr) return afd_->Remove(sock);
  std::lock_guard<std::mutex> guard(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].sock == sock) {
      entries_[i] = entries_.back();
      entries_.pop_back();
      break;
    }
  }
}

int Poller::Wait(PollEvent* out, int max, int timeout_ms) {
  if (afd_ != nullptr) return afd_->Wait(out, max, timeout_ms);
  {
    std::lock_guard<std::mutex> guard(mu_);
    snapshot_ = entries_;  // reuses its capacity: no allocation once the set has its size
  }
  const size_t n = snapshot_.size() + 1;
  if (fds_.size() < n * sizeof(WSAPOLLFD)) fds_.resize(n * sizeof(WSAPOLLFD));
  WSAPOLLFD* fds = reinterpret_cast<WSAPOLLFD*>(fds_.data());
  fds[0].fd = S(wake_recv_);
  fds[0].events = POLLRDNORM;
  fds[0].revents = 0;
  for (size_t i = 0; i < snapshot_.size(); ++i) {
    const Entry& e = snapshot_[i];
    fds[i + 1].fd = S(e.sock);
    fds[i + 1].events = static_cast<SHORT>((e.read ? POLLRDNORM : 0) | (e.write ? POLLWRNORM : 0));
    fds[i + 1].revents = 0;
  }
  const int rc = WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
  if (rc <= 0) return 0;
  if (fds[0].revents != 0) {
    char scratch[64];
    while (recv(S(wake_recv_), scratch, sizeof scratch, 0) > 0) {
    }
  }
  // The scan starts where the last full one stopped, so that more ready sockets than `max`
  // take turns instead of the first ones being reported every time.
  int got = 0;
  const size_t count = n - 1;
  if (scan_from_ >= count) scan_from_ = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = 1 + (scan_from_ + k) % count;
    const SHORT ev = fds[i].revents;
    if (ev == 0) continue;
    if (got == max) {
      scan_from_ = i - 1;
      break;
    }
    const Entry& e = snapshot_[i - 1];
    out[got].token = e.token;
    out[got].readable = e.read && (ev & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    out[got].writable = e.write && (ev & (POLLWRNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (out[got].readable || out[got].writable) ++got;
  }
  return got;
}

const char* Poller::Kind() const {
  return afd_ != nullptr ? "afd" : "wsapoll";
}

void Poller::Wake() {
  if (afd_ != nullptr) return afd_->Wake();
  const char one = 1;
  send(S(wake_send_), &one, 1, 0);
}

}  // namespace loop
}  // namespace rpcwire
