// Echo server on poll(): the same loop as epoll_server (a fixed number of threads, each owning
// its connections, reads into the thread's buffer, replies written at once), but over poll() on
// Linux and WSAPoll() on Windows, the readiness call both systems share. Thread 0 accepts and hands
// each new connection to the threads in turn, waking the receiving thread with a datagram on its
// own loopback UDP socket. Each wait scans every descriptor the thread owns.
// Usage: poll_server PORT [threads=2] [lifetime_s=600]
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using sock_t = SOCKET;
constexpr sock_t kBad = INVALID_SOCKET;
inline int sys_poll(WSAPOLLFD* p, size_t n, int ms) {
  return WSAPoll(p, ULONG(n), ms);
}
inline void close_sock(sock_t s) {
  closesocket(s);
}
inline bool would_block() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
inline void set_nonblocking(sock_t s) {
  u_long one = 1;
  ioctlsocket(s, FIONBIO, &one);
}
using pollfd_t = WSAPOLLFD;
constexpr int kNoSignal = 0;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
using sock_t = int;
constexpr sock_t kBad = -1;
inline int sys_poll(pollfd* p, size_t n, int ms) {
  return poll(p, nfds_t(n), ms);
}
inline void close_sock(sock_t s) {
  close(s);
}
inline bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
inline void set_nonblocking(sock_t s) {
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}
using pollfd_t = pollfd;
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kPollMs = 1000;  // only bounds the check of the process's lifetime

struct Conn {
  sock_t fd;
  std::string partial;  // a frame not yet whole
  std::string out;      // reply bytes the socket did not take yet
};

struct Loop {
  std::vector<pollfd_t> pfds;  // [0] the wake socket, [1] the listener on loop 0
  std::vector<Conn*> conns;    // beside pfds; nullptr for the wake socket and the listener
  std::vector<char> buf = std::vector<char>(kReadChunk);
  sock_t wake = kBad;
  sockaddr_in wake_addr{};
  std::mutex m;
  std::vector<sock_t> handed;  // under m
};

std::vector<Loop> loops;
sock_t listener = kBad;
std::chrono::steady_clock::time_point end_of_life;

void Add(Loop& l, sock_t fd, Conn* c) {
  pollfd_t p{};
  p.fd = fd;
  p.events = POLLIN;
  l.pfds.push_back(p);
  l.conns.push_back(c);
}

sock_t UdpWakeSocket(sockaddr_in& addr) {
  sock_t s = socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  set_nonblocking(s);
  return s;
}

// Writes what is queued; false when the connection is gone.
bool Flush(pollfd_t& p, Conn* c) {
  size_t sent = 0;
  while (sent < c->out.size()) {
    int n = int(send(c->fd, c->out.data() + sent, int(c->out.size() - sent), kNoSignal));
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && would_block()) {
      break;
    } else {
      return false;
    }
  }
  c->out.erase(0, sent);
  p.events = short(c->out.empty() ? POLLIN : POLLIN | POLLOUT);
  return true;
}

bool OnReadable(Loop& l, pollfd_t& p, Conn* c) {
  int n = int(recv(c->fd, l.buf.data(), int(l.buf.size()), 0));
  if (n == 0) return false;
  if (n < 0) return would_block();
  const char* data = l.buf.data();
  size_t have = size_t(n);
  if (!c->partial.empty()) {
    c->partial.append(data, have);
    data = c->partial.data();
    have = c->partial.size();
  }
  long used = loopbench::take_frames(data, have, c->out);
  if (used < 0) return false;
  if (!c->partial.empty()) {
    c->partial.erase(0, size_t(used));
  } else if (size_t(used) < have) {
    c->partial.assign(data + used, have - size_t(used));
  }
  return c->out.empty() || Flush(p, c);
}

void Accept(size_t& next) {
  for (;;) {
    sock_t fd = accept(listener, nullptr, nullptr);
    if (fd == kBad) return;  // would block, or out of descriptors: again at the next readiness
    set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    Loop& to = loops[next];
    next = (next + 1) % loops.size();
    {
      std::lock_guard<std::mutex> g(to.m);
      to.handed.push_back(fd);
    }
    char b = 0;
    sendto(to.wake, &b, 1, 0, reinterpret_cast<sockaddr*>(&to.wake_addr), sizeof to.wake_addr);
  }
}

void TakeHanded(Loop& l) {
  char drain[64];
  while (recv(l.wake, drain, sizeof drain, 0) > 0) {
  }
  std::vector<sock_t> fds;
  {
    std::lock_guard<std::mutex> g(l.m);
    fds.swap(l.handed);
  }
  for (sock_t fd : fds) Add(l, fd, new Conn{fd, {}, {}});
}

void Run(size_t me) {
  Loop& l = loops[me];
  size_t next = 0;
  for (;;) {
    int n = sys_poll(l.pfds.data(), l.pfds.size(), kPollMs);
    if (me == 0 && std::chrono::steady_clock::now() > end_of_life) std::_Exit(0);
    if (n <= 0) continue;
    bool wake = false;
    // New connections join after the scan, so indices stay valid during it.
    for (size_t i = 0; i < l.pfds.size(); ++i) {
      pollfd_t& p = l.pfds[i];
      if (!p.revents) continue;
      Conn* c = l.conns[i];
      if (!c) {
        if (p.fd == l.wake)
          wake = true;
        else
          Accept(next);
        continue;
      }
      bool ok = true;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) ok = OnReadable(l, p, c);
      if (ok && (p.revents & POLLOUT)) ok = Flush(p, c);
      if (!ok) {
        close_sock(c->fd);
        delete c;
        l.conns[i] = nullptr;
        p.fd = kBad;  // removed below
      }
    }
    size_t w = 0;
    for (size_t i = 0; i < l.pfds.size(); ++i) {
      if (l.pfds[i].fd == kBad) continue;
      l.pfds[w] = l.pfds[i];
      l.conns[w] = l.conns[i];
      ++w;
    }
    l.pfds.resize(w);
    l.conns.resize(w);
    if (wake) TakeHanded(l);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  int port = loopbench::arg_int(argc, argv, 1, 0);
  int threads = loopbench::arg_int(argc, argv, 2, 2);
  int lifetime = loopbench::arg_int(argc, argv, 3, 600);
  end_of_life = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  set_nonblocking(listener);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  loops = std::vector<Loop>(size_t(threads));
  for (auto& l : loops) {
    l.wake = UdpWakeSocket(l.wake_addr);
    Add(l, l.wake, nullptr);
  }
  Add(loops[0], listener, nullptr);
  std::printf("listening %d\n", int(ntohs(a.sin_port)));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); ++i) pool.emplace_back(Run, i);
  Run(0);
}
