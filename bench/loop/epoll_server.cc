// Echo server on a minimal epoll loop in the style of Redis's ae: a fixed number of threads, each
// with its own epoll set and the connections it owns (no locks on the I/O path), level-triggered,
// non-blocking sockets. Thread 0 also accepts and hands each new connection to the threads in turn.
// A connection keeps only the bytes of a partial frame and of an unsent reply; reads go into the
// thread's own buffer, so an idle connection holds no buffer at all.
// Usage: epoll_server PORT [threads=2] [lifetime_s=600]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "frame.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxEvents = 256;

struct Conn {
  int fd;
  std::string partial;  // a frame not yet whole
  std::string out;      // reply bytes the socket did not take yet
  bool want_write = false;
};

struct Loop {
  int ep = -1;
  std::vector<char> buf = std::vector<char>(kReadChunk);
};

std::vector<Loop> loops;
int listener = -1;

void Close(Conn* c) {
  close(c->fd);  // leaves every epoll set
  delete c;
}

void Watch(Loop& l, Conn* c, bool write) {
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
  ev.data.ptr = c;
  epoll_ctl(l.ep, EPOLL_CTL_MOD, c->fd, &ev);
  c->want_write = write;
}

// Writes what is queued; false when the connection is gone.
bool Flush(Loop& l, Conn* c) {
  size_t sent = 0;
  while (sent < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + sent, c->out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  c->out.erase(0, sent);
  bool rest = !c->out.empty();
  if (rest != c->want_write) Watch(l, c, rest);
  return true;
}

bool OnReadable(Loop& l, Conn* c) {
  ssize_t n = recv(c->fd, l.buf.data(), l.buf.size(), 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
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
  // A reply goes out at once; only what the socket does not take waits for EPOLLOUT.
  return c->out.empty() || Flush(l, c);
}

void Accept(size_t& next) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: try again at the next event
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Conn{fd, {}, {}, false};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    // epoll_ctl on another thread's set is safe; from now on only that thread touches c.
    if (epoll_ctl(loops[next].ep, EPOLL_CTL_ADD, fd, &ev) < 0) Close(c);
    next = (next + 1) % loops.size();
  }
}

void Run(size_t me) {
  Loop& l = loops[me];
  epoll_event evs[kMaxEvents];
  size_t next = 0;
  for (;;) {
    int n = epoll_wait(l.ep, evs, kMaxEvents, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(evs[i].data.ptr);
      if (!c) {
        Accept(next);
        continue;
      }
      bool ok = true;
      if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ok = OnReadable(l, c);
      if (ok && (evs[i].events & EPOLLOUT)) ok = Flush(l, c);
      if (!ok) Close(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = loopbench::arg_int(argc, argv, 1, 0);
  int threads = loopbench::arg_int(argc, argv, 2, 2);
  int lifetime = loopbench::arg_int(argc, argv, 3, 600);
  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listener, 4096) < 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  loops.resize(size_t(threads));
  for (auto& l : loops) l.ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(loops[0].ep, EPOLL_CTL_ADD, listener, &ev);
  std::printf("listening %d\n", int(ntohs(a.sin_port)));
  std::fflush(stdout);
  // Every run is bounded even when the driver never sends its quit frame: SIGALRM ends it.
  alarm(unsigned(lifetime));
  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); ++i) pool.emplace_back(Run, i);
  Run(0);
}
