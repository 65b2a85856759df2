// Echo server over the library's own readiness set (src/loop/poller.h): the loop of
// epoll_server, but every wait, interest change and wake-up goes through rpcwire::loop::Poller,
// so that the Windows build measures the poller the channels use (and the Linux build the epoll
// one) with the same client driver. Thread 0 accepts and hands each new connection to the
// threads in turn; the receiving thread adds it to its own set.
// Usage: poller_server PORT [threads=2] [lifetime_s=600]
// Built by run.sh from the poller's sources alone; it does not link the library.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using sock_t = SOCKET;
constexpr sock_t kBad = INVALID_SOCKET;
inline void close_sock(sock_t s) {
  closesocket(s);
}
inline bool would_block() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
using sock_t = int;
constexpr sock_t kBad = -1;
inline void close_sock(sock_t s) {
  close(s);
}
inline bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
#endif

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"
#include "loop/poller.h"

namespace {

using rpcwire::loop::Chunk;
using rpcwire::loop::Poller;
using rpcwire::loop::PollEvent;

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kWaitMs = 1000;  // only bounds the check of the process's lifetime

int Fd(sock_t s) {
  return static_cast<int>(s);
}

struct Conn {
  sock_t fd;
  bool writing = false;
  std::string partial;  // a frame not yet whole
  std::string out;      // reply bytes the socket did not take yet
};

struct Loop {
  Poller poller;
  std::vector<char> buf = std::vector<char>(kReadChunk);
  std::mutex m;
  std::vector<sock_t> handed;  // under m
};

std::vector<Loop> loops;
sock_t listener = kBad;
char listener_token;  // the listener's token: its address, never a Conn
std::chrono::steady_clock::time_point end_of_life;

// Writes what is queued; false when the connection is gone.
bool Flush(Loop& l, Conn* c) {
  size_t sent = 0;
  while (sent < c->out.size()) {
    Chunk chunk{reinterpret_cast<const uint8_t*>(c->out.data() + sent), c->out.size() - sent};
    const long n = rpcwire::loop::WriteSome(Fd(c->fd), &chunk, 1);
    if (n == rpcwire::loop::kLost) return false;
    if (n == rpcwire::loop::kWouldBlock) break;
    sent += size_t(n);
  }
  c->out.erase(0, sent);
  const bool want = !c->out.empty();
  if (want != c->writing) {
    c->writing = want;
    l.poller.Modify(Fd(c->fd), c, true, want);
  }
  return true;
}

bool OnReadable(Loop& l, Conn* c) {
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
  return c->out.empty() || Flush(l, c);
}

void Accept(size_t& next) {
  for (;;) {
    sock_t fd = accept(listener, nullptr, nullptr);
    if (fd == kBad) return;  // would block, or out of descriptors: again at the next readiness
    rpcwire::loop::SetNonBlocking(Fd(fd));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    Loop& to = loops[next];
    next = (next + 1) % loops.size();
    {
      std::lock_guard<std::mutex> g(to.m);
      to.handed.push_back(fd);
    }
    to.poller.Wake();
  }
}

void TakeHanded(Loop& l, std::vector<sock_t>& fds) {
  fds.clear();
  {
    std::lock_guard<std::mutex> g(l.m);
    fds.swap(l.handed);
  }
  for (sock_t fd : fds) {
    Conn* c = new Conn{fd, false, {}, {}};
    if (!l.poller.Add(Fd(fd), c, true, false)) {
      close_sock(fd);
      delete c;
    }
  }
}

void Run(size_t me) {
  Loop& l = loops[me];
  size_t next = 0;
  std::vector<sock_t> handed;
  PollEvent events[256];
  for (;;) {
    const int n = l.poller.Wait(events, 256, kWaitMs);
    if (me == 0 && std::chrono::steady_clock::now() > end_of_life) std::_Exit(0);
    for (int i = 0; i < n; ++i) {
      if (events[i].token == &listener_token) {
        Accept(next);
        continue;
      }
      Conn* c = static_cast<Conn*>(events[i].token);
      bool ok = true;
      if (events[i].readable) ok = OnReadable(l, c);
      if (ok && events[i].writable && c->writing) ok = Flush(l, c);
      if (!ok) {
        // Events of this batch name only distinct connections, so c is not seen again in it.
        l.poller.Remove(Fd(c->fd));
        close_sock(c->fd);
        delete c;
      }
    }
    TakeHanded(l, handed);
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
  rpcwire::loop::SetNonBlocking(Fd(listener));
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  loops = std::vector<Loop>(size_t(threads));
  for (auto& l : loops) {
    if (!l.poller.Open()) {
      std::fprintf(stderr, "poller_server: no readiness set\n");
      return 1;
    }
  }
  loops[0].poller.Add(Fd(listener), &listener_token, true, false);
  std::fprintf(stderr, "poller_server: %s\n", loops[0].poller.Kind());
  std::printf("listening %d\n", int(ntohs(a.sin_port)));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); ++i) pool.emplace_back(Run, i);
  Run(0);
}
