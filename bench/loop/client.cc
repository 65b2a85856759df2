// Client driver for the echo servers (Linux): opens CONNS connections, checks one 16-byte echo on
// each, reads the server's threads and memory with all of them open and idle, then drives ACTIVE
// of them closed-loop (one call outstanding on each) from a few threads for SECONDS after a
// warm-up, and prints calls/s, the p50/p99 round trip and the server's CPU time per call.
// Usage: client PORT CONNS ACTIVE SECONDS [threads=2] [warmup_ms=500]
// Ends the server (quit frame) when done. Every wait is bounded; the whole run by an alarm.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "frame.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 16;
constexpr size_t kFrame = 4 + kPayload;
constexpr size_t kMaxSamples = size_t(1) << 23;  // per thread; calls beyond are counted only

int port = 0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "client: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

int Connect() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    timeval tv{10, 0};  // blocking calls during setup give up after 10 s
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Fail("connect");
}

void SendAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) Fail("send");
    p += k;
    n -= size_t(k);
  }
}

void RecvAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) Fail("recv");
    p += k;
    n -= size_t(k);
  }
}

void MakeFrame(char* f, uint64_t id, uint64_t seq) {
  loopbench::put_le32(f, kPayload);
  std::memcpy(f + 4, &id, 8);
  std::memcpy(f + 12, &seq, 8);
}

struct Figures {
  unsigned long long cpu_us = 0, threads = 0, rss_kib = 0, vm_kib = 0;
};

Figures Stat(int ctl) {
  char f[4 + loopbench::kCtlLen];
  loopbench::put_le32(f, loopbench::kCtlLen);
  std::memcpy(f + 4, loopbench::kStat, loopbench::kCtlLen);
  SendAll(ctl, f, sizeof f);
  char hdr[4];
  RecvAll(ctl, hdr, 4);
  uint32_t len = loopbench::get_le32(hdr);
  if (len > 200) Fail("stat reply");
  std::string s(len, '\0');
  RecvAll(ctl, &s[0], len);
  Figures r;
  if (std::sscanf(s.c_str(), "%llu %llu %llu %llu", &r.cpu_us, &r.threads, &r.rss_kib, &r.vm_kib) !=
      4)
    Fail("stat reply");
  return r;
}

std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop

struct Worker {
  std::vector<int> fds;
  std::vector<uint32_t> lat_ns;
  uint64_t calls = 0;  // measured calls
  uint64_t errors = 0;
};

struct Active {
  int fd;
  uint64_t id, seq = 0;
  char sent[kFrame], got[kFrame];
  size_t have = 0;
  Clock::time_point t0;
};

void Drive(Worker* w) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Active> conns(w->fds.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    Active& a = conns[i];
    a.fd = w->fds[i];
    a.id = uint64_t(a.fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &a;
    epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev);
    MakeFrame(a.sent, a.id, a.seq);
    a.t0 = Clock::now();
    SendAll(a.fd, a.sent, kFrame);
  }
  w->lat_ns.reserve(kMaxSamples);
  epoll_event evs[256];
  while (phase.load(std::memory_order_relaxed) < 2) {
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      auto* a = static_cast<Active*>(evs[i].data.ptr);
      ssize_t k = recv(a->fd, a->got + a->have, kFrame - a->have, 0);
      if (k <= 0) {
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        Fail("recv (active)");
      }
      a->have += size_t(k);
      if (a->have < kFrame) continue;
      auto t1 = Clock::now();
      if (std::memcmp(a->got, a->sent, kFrame)) ++w->errors;
      if (phase.load(std::memory_order_relaxed) == 1) {
        ++w->calls;
        if (w->lat_ns.size() < kMaxSamples)
          w->lat_ns.push_back(uint32_t(std::min<int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - a->t0).count(),
              INT32_MAX)));
      }
      a->have = 0;
      MakeFrame(a->sent, a->id, ++a->seq);
      a->t0 = Clock::now();
      SendAll(a->fd, a->sent, kFrame);  // 20 bytes with nothing outstanding: never blocks
    }
  }
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: client PORT CONNS ACTIVE SECONDS [threads] [warmup_ms]\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  size_t nconns = size_t(std::atol(argv[2]));
  size_t active = std::min(nconns, size_t(std::atol(argv[3])));
  double seconds = std::atof(argv[4]);
  size_t nthreads = size_t(loopbench::arg_int(argc, argv, 5, 2));
  int warmup_ms = loopbench::arg_int(argc, argv, 6, 500);
  alarm(unsigned(seconds) + 180);  // the whole run is bounded

  int ctl = Connect();
  Figures base = Stat(ctl);
  auto t_conn = Clock::now();
  std::vector<int> fds(nconns);
  for (auto& fd : fds) fd = Connect();
  double connect_s = std::chrono::duration<double>(Clock::now() - t_conn).count();

  // One echo on every connection, checked byte for byte, in batches that fit the socket buffers.
  auto t_echo = Clock::now();
  uint64_t bad = 0;
  for (size_t b = 0; b < nconns; b += 1000) {
    size_t e = std::min(nconns, b + 1000);
    char f[kFrame], g[kFrame];
    for (size_t i = b; i < e; ++i) MakeFrame(f, i, 0), SendAll(fds[i], f, kFrame);
    for (size_t i = b; i < e; ++i) {
      MakeFrame(f, i, 0);
      RecvAll(fds[i], g, kFrame);
      if (std::memcmp(f, g, kFrame)) ++bad;
    }
  }
  double echo_s = std::chrono::duration<double>(Clock::now() - t_echo).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Figures idle = Stat(ctl);

  std::vector<Worker> workers(std::max<size_t>(1, std::min(nthreads, active)));
  for (size_t i = 0; i < active; ++i) workers[i % workers.size()].fds.push_back(fds[i]);
  std::vector<std::thread> ts;
  for (auto& w : workers) ts.emplace_back(Drive, &w);
  std::this_thread::sleep_for(std::chrono::milliseconds(warmup_ms));
  Figures s1 = Stat(ctl);
  auto t1 = Clock::now();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  double measured_s = std::chrono::duration<double>(Clock::now() - t1).count();
  Figures s2 = Stat(ctl);
  for (auto& t : ts) t.join();

  uint64_t calls = 0;
  std::vector<uint32_t> lat;
  for (auto& w : workers) {
    calls += w.calls;
    bad += w.errors;
    lat.insert(lat.end(), w.lat_ns.begin(), w.lat_ns.end());
  }
  auto pct = [&lat](double q) {
    if (lat.empty()) return 0.0;
    size_t k = std::min(lat.size() - 1, size_t(q * double(lat.size())));
    std::nth_element(lat.begin(), lat.begin() + long(k), lat.end());
    return lat[k] / 1000.0;
  };
  double p50 = pct(0.50), p99 = pct(0.99);
  std::printf(
      "conns=%zu active=%zu calls=%llu calls_per_s=%.0f p50_us=%.1f p99_us=%.1f "
      "srv_cpu_us_per_call=%.2f srv_threads_idle=%llu srv_rss_base_kib=%llu srv_rss_idle_kib=%llu "
      "srv_vm_base_kib=%llu srv_vm_idle_kib=%llu connect_s=%.2f first_echoes_s=%.2f "
      "bad_echoes=%llu\n",
      nconns, active, (unsigned long long)calls, double(calls) / measured_s, p50, p99,
      calls ? double(s2.cpu_us - s1.cpu_us) / double(calls) : 0.0, idle.threads, base.rss_kib,
      idle.rss_kib, base.vm_kib, idle.vm_kib, connect_s, echo_s, (unsigned long long)bad);
  std::fflush(stdout);

  // The server ends first, so the ports' TIME_WAIT stays on its side.
  char q[4 + loopbench::kCtlLen];
  loopbench::put_le32(q, loopbench::kCtlLen);
  std::memcpy(q + 4, loopbench::kQuit, loopbench::kCtlLen);
  SendAll(ctl, q, sizeof q);
  char dummy;
  (void)recv(ctl, &dummy, 1, 0);  // 0 once the server is gone (or after 10 s)
  return bad ? 1 : 0;
}
