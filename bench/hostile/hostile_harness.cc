// Hostile peers against a proxy process on 127.0.0.1, one attack at a time, each against a fresh
// `rpcwire proxy --register-echo`. For each attack it prints what was sent, whether the proxy
// survived, how a well-behaved peer fared during the attack and after it (success rate and
// median of connect-to-echo), and the proxy's peak resident memory, address space, threads and
// descriptors. Linux only (it reads /proc); not part of the test suite.
//
//   hostile_harness --rpcwire PATH/TO/rpcwire [--only NAME[,NAME...]] [--scale F]
//
// Run it in a network namespace of its own or on an otherwise idle host: the proxy binds UDP
// port 30001. --scale multiplies the number of peers of each attack (default 1).
//
// Beside the fresh connection every 100 ms, a steady caller keeps one connection, opened before
// the attack, and calls echo on it every 100 ms during the attack (3 s limit per call). The
// address-space rise is the peak during the attack over the proxy's address space just before it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the attacks one after another, each against a newly spawned proxy, and prints one table row
// for each. main builds the list, waits until an echo succeeds, then runs three things side by
// side: the steady caller, the attack thread and a stream of fresh peers. Meanwhile a sampler
// thread inside Proxy reads /proc and gathers the figures under a mutex. Two atomic flags end the
// phases: the steady caller stops first, then the attack, and a second stream of peers measures
// recovery. The attack's note and the steady caller's outcome are plain variables, so they are
// read after their threads are joined.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- Frames, written and read by hand so the harness drives any build of the proxy. ---------

void Put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The top byte is widened to unsigned before the shift, because shifting a value of 128 or more by
// 24 bits would not fit a signed int.
uint32_t Get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Lays out a 20-byte header, the name, the parameters (each after its 4-byte size) and a 4-byte
// trailer. The length counts everything but the trailer: "echo" with "hello" gives 20 + 4 + 9 =
// 33, so 37 bytes are sent. A claimed_len of 0 or more replaces that length in the header and the
// trailer, while the bytes built stay the same; this is how ClaimedLength announces a frame it
// does not deliver.
std::vector<uint8_t> Frame(const std::string& name, uint16_t id, int32_t stamp,
                           const std::vector<std::string>& params, int64_t claimed_len = -1) {
  std::vector<uint8_t> body;
  for (const std::string& p : params) {
    Put32(body, static_cast<uint32_t>(p.size()));
    body.insert(body.end(), p.begin(), p.end());
  }
  const uint32_t len = claimed_len >= 0 ? static_cast<uint32_t>(claimed_len)
                                        : static_cast<uint32_t>(20 + name.size() + body.size());
  std::vector<uint8_t> f;
  Put16(f, id);
  Put16(f, static_cast<uint16_t>(name.size()));
  Put16(f, 1);
  Put16(f, static_cast<uint16_t>(params.size()));
  // The length sits at offset 8 and the stamp at offset 16; ReadFrame and Echo read them back from
  // these fixed places, so the order of the fields here must not change.
  Put32(f, len);
  Put32(f, 0);
  Put32(f, static_cast<uint32_t>(stamp));
  f.insert(f.end(), name.begin(), name.end());
  f.insert(f.end(), body.begin(), body.end());
  // The trailer is the sum of length, parameter count and id. For the 33-byte echo with one
  // parameter and id 1 it is 35.
  Put32(f, len + static_cast<uint32_t>(params.size()) + id);
  return f;
}

// Returns a connected, blocking socket that the caller must close, or -1 on failure or timeout.
int Connect(uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking during the connect, so that the poll below can bound the wait; a blocking connect
  // would ignore timeout_ms.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection also makes the socket ready, so readiness alone proves nothing; SO_ERROR
  // holds the real result of the connect. A poll result of 0 is the timeout.
  if (::poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  // Clears the non-blocking flag again, since SendAll counts a full socket buffer as a failure.
  fcntl(fd, F_SETFL, 0);
  int one = 1;
  // Small frames leave at once instead of waiting for earlier data to be acknowledged, which would
  // distort the echo times.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed connection into a
// false return instead of a SIGPIPE.
bool SendAll(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one whole frame within the deadline; false on timeout or close.
bool ReadFrame(int fd, std::vector<uint8_t>* frame, Clock::time_point deadline) {
  frame->clear();
  // The smallest frame is a 20-byte header plus the 4-byte trailer, so asking for 24 bytes at
  // first cannot reach into the next frame.
  size_t want = 24;
  std::vector<uint8_t> buf(1 << 16);
  while (frame->size() < want) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The time left is cut to whole milliseconds, so a remainder under 1 ms counts as expired. A
    // negative value must not reach poll, which would wait without limit.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) return false;
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), want - frame->size()), 0);
    if (r <= 0) return false;
    frame->insert(frame->end(), buf.begin(), buf.begin() + r);
    // Once the header is in, the real size is known: a length of 33 makes 37 bytes in all. Each
    // recv is capped at what is still missing, so bytes of a following reply stay in the socket.
    if (frame->size() >= 20) want = Get32(frame->data() + 8) + 4;
  }
  return true;
}

// One echo call on a connection; the round trip in ms, or -1.
double Echo(int fd, int32_t stamp, int timeout_ms, const std::string& payload = "hello") {
  const auto t0 = Clock::now();
  const std::vector<uint8_t> f = Frame("echo", 1, stamp, {payload});
  if (!SendAll(fd, f.data(), f.size())) return -1;
  std::vector<uint8_t> reply;
  const auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
  while (ReadFrame(fd, &reply, deadline)) {
    // Replies with another stamp are skipped and the wait goes on under the same deadline, which
    // counts from before the send.
    if (static_cast<int32_t>(Get32(reply.data() + 16)) == stamp) return MsSince(t0);
  }
  return -1;
}

// ---- The proxy process and its figures. ------------------------------------------------------

pid_t g_proxy_pid = -1;  // the proxy process of the current attack

// Reads the resident size at this moment, whereas Proxy::Sample keeps running figures. Returns -1
// when the process is gone or its status has no such line.
long long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// All sizes are in KiB, as /proc gives them; main divides by 1024 for the table.
struct Figures {
  long long peak_rss_kib = 0, peak_vm_kib = 0, end_rss_kib = 0;
  long long base_vm_kib = 0, attack_peak_vm_kib = 0;  // just before the attack; the peak since
  int peak_threads = 0, peak_fds = 0;
};

// Owns one proxy process, its directory under /tmp and the thread that samples it. The mutex
// guards the figures and the tracking state, while pid_ is not locked: it is set before the
// sampler starts and cleared after the sampler has been joined.
class Proxy {
 public:
  Proxy(const std::string& binary, uint16_t port, rlim_t fd_limit) : port_(port) {
    // The harness's pid and the port together keep the directories of parallel runs and successive
    // attacks apart.
    dir_ = "/tmp/hostile_" + std::to_string(getpid()) + "_" + std::to_string(port);
    mkdir(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/s.ini") << "[proxy]\nport = " << port << "\nip = 0.0.0.0\n"
                                   << "deliver_wait = 3000\n";
    std::string config = dir_ + "/s.ini", log = dir_ + "/j.log";
    // posix_spawn takes non-const argument strings, hence the local copies; they need to live only
    // until it returns.
    std::string b = binary;
    char arg_proxy[] = "proxy", arg_config[] = "--config", arg_log[] = "--log",
         arg_echo[] = "--register-echo";
    char* argv[] = {b.data(), arg_proxy,  arg_config, config.data(),
                    arg_log,  log.data(), arg_echo,   nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The proxy's standard output is dropped, because the harness prints its table on its own
    // standard output. Standard error stays shared.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (fd_limit != 0) {
      // The child inherits a lowered limit; ours is put back right after the spawn.
      getrlimit(RLIMIT_NOFILE, &saved_);
      // Only the soft limit goes down. The hard limit is kept, so the harness may raise its own
      // soft limit again without privileges.
      rlimit low{fd_limit, saved_.rlim_max};
      setrlimit(RLIMIT_NOFILE, &low);
    }
    // posix_spawn returns an error number rather than setting -1; pid_ is forced to -1 so that
    // Alive, Sample and Stop see that there is no process.
    if (posix_spawn(&pid_, b.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    g_proxy_pid = pid_;
    if (fd_limit != 0) setrlimit(RLIMIT_NOFILE, &saved_);
    posix_spawn_file_actions_destroy(&actions);
    // Started in the constructor's body, when all members are initialised, including those
    // declared after the thread.
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The process is stopped before its directory is removed, so nothing writes there during the
  // removal. The path is built from fixed text and numbers and needs no shell quoting.
  ~Proxy() {
    Stop();
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  // waitpid with WNOHANG gives 0 while the child runs. For a child that has exited it reaps it and
  // returns its pid, which reads as not alive.
  bool Alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // May be called twice, as main and the destructor do: the second call finds no joinable thread
  // and pid_ at -1. The sampler is joined first because it reads pid_ without the lock.
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  Figures figures() {
    std::lock_guard<std::mutex> g(mu_);
    return f_;
  }
  // From here on the address space is also tracked as a rise over its size now.
  void MarkAttackStart() {
    // Takes a fresh reading so that the base is not up to 100 ms old. It must come before the
    // lock, since Sample takes the same non-recursive mutex.
    Sample();
    std::lock_guard<std::mutex> g(mu_);
    f_.base_vm_kib = f_.attack_peak_vm_kib = vm_now_;
    vm_peak_at_start_ = peak_now_;
    tracking_ = true;
  }
  uint16_t port() const { return port_; }

 private:
  // Runs on the sampler thread and, through MarkAttackStart, on the main thread. The slow reading
  // of /proc happens outside the lock, which covers just the update of the figures.
  void Sample() {
    if (pid_ <= 0) return;
    const std::string base = "/proc/" + std::to_string(pid_);
    std::ifstream in(base + "/status");
    std::string line;
    long long hwm = 0, peak = 0, rss = 0, vm = 0;
    int threads = 0;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string k;
      long long v = 0;
      s >> k >> v;
      // Resident and address-space peaks come from the kernel's own high-water marks, so short
      // spikes count. Threads and descriptors have no such mark here and are seen only as they
      // stand at a sample.
      if (k == "VmHWM:") hwm = v;
      if (k == "VmPeak:") peak = v;
      if (k == "VmRSS:") rss = v;
      if (k == "VmSize:") vm = v;
      if (k == "Threads:") threads = static_cast<int>(v);
    }
    int fds = 0;
    if (DIR* d = opendir((base + "/fd").c_str())) {
      while (dirent* e = readdir(d)) fds += e->d_name[0] != '.';
      closedir(d);
    }
    std::lock_guard<std::mutex> g(mu_);
    // An exited but unreaped process still has a status file, without memory lines. Returning here
    // keeps the last figures of the living process instead of overwriting them with zeros.
    if (rss == 0) return;  // gone
    f_.peak_rss_kib = std::max(f_.peak_rss_kib, hwm);
    f_.peak_vm_kib = std::max(f_.peak_vm_kib, peak);
    f_.end_rss_kib = rss;
    f_.peak_threads = std::max(f_.peak_threads, threads);
    f_.peak_fds = std::max(f_.peak_fds, fds);
    vm_now_ = vm;
    peak_now_ = peak;
    // The kernel's own peak catches what rose and fell between two samples, once it passes the
    // peak from before the attack.
    if (tracking_) {
      f_.attack_peak_vm_kib = std::max(f_.attack_peak_vm_kib, vm);
      // Say the size is 500 MiB at the start with an old peak of 700. A sample of 600 gives a rise
      // of 100, and the old 700 is ignored. A spike to 900 between samples lifts the kernel's peak
      // above 700 and gives a rise of 400.
      if (peak > vm_peak_at_start_) f_.attack_peak_vm_kib = std::max(f_.attack_peak_vm_kib, peak);
    }
  }

  uint16_t port_;
  std::string dir_;
  pid_t pid_ = -1;
  rlimit saved_{};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
  std::mutex mu_;
  Figures f_;
  long long vm_now_ = 0, peak_now_ = 0, vm_peak_at_start_ = 0;
  bool tracking_ = false;
};

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reports. The
// socket is closed so that the proxy can bind the port itself.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- The well-behaved peer: a new connection every 100 ms that makes one echo call. -----------

struct Outcome {
  int tried = 0, ok = 0;
  // Median in milliseconds over the successful calls; stays -1 when none succeeded, which Rate
  // prints as a dash.
  double p50 = -1;
};

// Starts a peer every 100 ms whether or not earlier ones have finished, so a slow proxy does not
// reduce the number of attempts: 5 s make about 50. It returns only after every peer is joined,
// which can take a connect timeout plus an echo timeout beyond the given seconds.
Outcome WellBehaved(uint16_t port, double seconds, int timeout_ms) {
  std::vector<double> times;
  std::mutex mu;
  int tried = 0;
  std::vector<std::thread> peers;
  const auto start = Clock::now();
  int32_t stamp = 1000;
  while (MsSince(start) < seconds * 1000) {
    ++tried;
    const int32_t s = ++stamp;
    // The stamp is captured by value because the loop moves on; the rest is captured by reference
    // and stays valid until the joins below.
    peers.emplace_back([&, s] {
      const auto t0 = Clock::now();
      const int fd = Connect(port, timeout_ms);
      double ms = -1;
      if (fd >= 0) {
        const double r = Echo(fd, s, timeout_ms);
        // Measured from before the connect, so the time a connection waits to be served is
        // included, unlike the round trip that Echo returns.
        if (r >= 0) ms = MsSince(t0);
        ::close(fd);
      }
      std::lock_guard<std::mutex> g(mu);
      if (ms >= 0) times.push_back(ms);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread& t : peers) t.join();
  Outcome o;
  o.tried = tried;
  o.ok = static_cast<int>(times.size());
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    // With an even count this is the upper of the two middle values: of 4 times, the third.
    o.p50 = times[times.size() / 2];
  }
  return o;
}

// The steady caller: one echo call every 100 ms on one connection until `stop`, each within
// `timeout_ms`; a call that times out is followed by the next at once. So 6 s make 60 calls when
// all are answered, and 2 when none is. A failed call is followed by a new connection, as a
// caller would make one after losing its own.
Outcome Steady(uint16_t port, int fd, std::atomic<bool>& stop, int timeout_ms) {
  std::vector<double> times;
  Outcome o;
  int32_t stamp = 500000;
  while (!stop.load()) {
    // The next start is fixed before the call, so the call's own duration does not stretch the 100
    // ms rhythm.
    const auto next = Clock::now() + std::chrono::milliseconds(100);
    ++o.tried;
    const double ms = fd >= 0 ? Echo(fd, ++stamp, timeout_ms) : -1;
    if (ms >= 0) {
      times.push_back(ms);
      std::this_thread::sleep_until(next);
      continue;
    }
    if (fd >= 0) ::close(fd);
    fd = Connect(port, timeout_ms);
    // Paces the retries when connecting fails at once, as with a dead proxy; otherwise the loop
    // would spin and inflate the count of attempts.
    if (fd < 0) std::this_thread::sleep_until(next);
  }
  if (fd >= 0) ::close(fd);
  o.ok = static_cast<int>(times.size());
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    o.p50 = times[times.size() / 2];
  }
  return o;
}

// ---- The attacks. ---------------------------------------------------------------------------

struct Attack {
  // Printed in the table and matched whole by --only.
  std::string name;
  std::string sent;
  rlim_t fd_limit;  // 0: the host's
  // Starts the attack against `port`; keeps it up until `stop`; cleans up what it holds.
  std::function<void(uint16_t port, std::atomic<bool>& stop, std::string* note)> run;
  double during_s = 5;  // how long the well-behaved peers call while the attack is on
};

// Connects one after another and leaves out failures, so the result may hold fewer than n sockets.
// It does not look at the stop flag.
std::vector<int> ConnectMany(uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port, 2000);
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Holds an attack whose load is already in place; main's stop is noticed within about 10 ms.
void WaitStop(std::atomic<bool>& stop) {
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// `peers` connections that each send 64 echo calls with `payload`-byte parameters (a reply as
// large comes back for each) and never read a byte: the proxy's replies stall once the socket
// buffers are full. After its 64 calls a connection sends one more every 200 ms, so that it sees
// the proxy give it up (the send fails) and starts again on a new connection. Nothing here
// blocks: the bytes go out as the socket takes them.
Attack NeverRead(int peers, size_t payload) {
  char sent[128];
  std::snprintf(sent, sizeof sent, "%d peers x 64 echo calls of %zu KiB, replies never read", peers,
                payload / 1024);
  // The name carries the scaled count, so --only has to name "never read 9" at scale 1 but "never
  // read 18" at scale 2. The lambda captures by value because it runs after this function has
  // returned.
  Attack a{"never read " + std::to_string(peers), sent, 0,
           [=](uint16_t port, std::atomic<bool>& stop, std::string* note) {
             // State of one connection, all served in turn by a single thread. An fd of -1 asks
             // for a new connection, an empty frame means no call is partly sent, and `at` is how
             // much of the frame has gone out.
             struct Peer {
               int fd = -1;
               int queued = 0;  // whole calls still to send
               std::vector<uint8_t> frame;
               size_t at = 0;
               uint32_t seq = 0;
               Clock::time_point next_extra;
             };
             const std::string param(payload, 'R');
             std::vector<Peer> ps(static_cast<size_t>(peers));
             long connections = 0, calls = 0, lost = 0;
             while (!stop.load()) {
               for (Peer& p : ps) {
                 if (p.fd < 0) {
                   p.fd = Connect(port, 500);
                   if (p.fd < 0) continue;
                   // Connect hands back a blocking socket; one stalled peer would otherwise hold
                   // up all the others.
                   fcntl(p.fd, F_SETFL, O_NONBLOCK);
                   ++connections;
                   p.queued = 64;
                   // Drops a call cut off on the previous connection, since the new one must start
                   // at a frame boundary.
                   p.frame.clear();
                   p.at = 0;
                   p.next_extra = Clock::now() + std::chrono::milliseconds(200);
                 }
                 if (p.queued == 0 && p.frame.empty() && Clock::now() >= p.next_extra) {
                   p.queued = 1;
                   p.next_extra = Clock::now() + std::chrono::milliseconds(200);
                 }
                 bool failed = false;
                 while (!failed && (p.queued > 0 || !p.frame.empty())) {
                   if (p.frame.empty()) {
                     // Ids cycle through 0 to 63, while the stamp keeps rising, also across
                     // reconnects.
                     p.frame = Frame("echo", static_cast<uint16_t>(p.seq % 64),
                                     static_cast<int32_t>(70000 + p.seq), {param});
                     ++p.seq;
                     p.at = 0;
                   }
                   const ssize_t r = ::send(p.fd, p.frame.data() + p.at, p.frame.size() - p.at,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                   // The socket buffer is full: the rest of the frame stays with its offset and
                   // goes on in the next round.
                   if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                   if (r <= 0) {
                     failed = true;
                     break;
                   }
                   p.at += static_cast<size_t>(r);
                   if (p.at == p.frame.size()) {
                     p.frame.clear();
                     // A call leaves the queue once its last byte is taken, so queued still counts
                     // a frame that is partly sent.
                     --p.queued;
                     ++calls;
                   }
                 }
                 if (failed) {
                   ::close(p.fd);
                   p.fd = -1;
                   ++lost;
                 }
               }
               std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             for (Peer& p : ps)
               if (p.fd >= 0) ::close(p.fd);
             char text[160];
             std::snprintf(text, sizeof text,
                           "%ld connections, %ld calls sent, %ld connections given up by the proxy",
                           connections, calls, lost);
             *note = text;
           }};
  a.during_s = 6;
  return a;
}

// `peers` connections whose headers claim a 200,000,000-byte frame; with `trickle` each then
// sends 1 KiB of the body every 100 ms, so the proxy holds a frame that grows but never ends.
Attack ClaimedLength(int peers, bool trickle) {
  const std::string count = std::to_string(peers);
  return {trickle ? "claimed length trickled" : "claimed length",
          trickle ? count + " headers claiming 200,000,000 bytes, then 1 KiB per 100 ms each"
                  : count + " headers claiming 200,000,000 bytes, no body",
          0, [=](uint16_t port, std::atomic<bool>& stop, std::string* note) {
            std::vector<int> fds = ConnectMany(port, peers);
            // Only the length fields carry the claim; the frame in memory is small.
            const std::vector<uint8_t> f = Frame("echo", 1, 1, {"x"}, 200000000);
            // 24 bytes are the 20-byte header and the 4 letters of "echo", so the body is still
            // missing entirely.
            for (int fd : fds) SendAll(fd, f.data(), 24);
            const std::vector<uint8_t> body(1024, 'T');
            long long sent = 0;
            while (!stop.load()) {
              if (trickle) {
                for (int fd : fds)
                  sent += std::max<ssize_t>(
                      0, ::send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
              }
              // The 100 ms pause is cut into ten pieces so that stop ends it early.
              for (int k = 0; k < 10 && !stop.load(); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            CloseAll(fds);
            if (trickle) *note = std::to_string(sent / 1024) + " KiB of bodies sent in all";
          }};
}

// The lambdas run later, from main, and therefore hold the scaling helper by value.
std::vector<Attack> Attacks(double scale, size_t never_read_bytes) {
  // At least one peer remains however small the scale: 300 * 0.001 rounds down to 0 and becomes 1.
  auto n = [scale](int base) { return std::max(1, static_cast<int>(base * scale)); };
  std::vector<Attack> a;
  a.push_back({"storm", std::to_string(n(1000)) + " connects that close at once", 0,
               [=](uint16_t port, std::atomic<bool>& stop, std::string*) {
                 // Runs through all its connects before it looks at stop, so main may wait for it
                 // at the join.
                 for (int i = 0; i < n(1000); ++i) {
                   const int fd = Connect(port, 2000);
                   if (fd >= 0) ::close(fd);
                 }
                 WaitStop(stop);
               }});
  a.push_back({"idle", std::to_string(n(1000)) + " idle connections", 0,
               [=](uint16_t port, std::atomic<bool>& stop, std::string*) {
                 std::vector<int> fds = ConnectMany(port, n(1000));
                 WaitStop(stop);
                 CloseAll(fds);
               }});
  a.push_back({"half-open", std::to_string(n(500)) + " connections, 7 header bytes, silence", 0,
               [=](uint16_t port, std::atomic<bool>& stop, std::string*) {
                 std::vector<int> fds = ConnectMany(port, n(500));
                 const std::vector<uint8_t> f = Frame("echo", 1, 1, {"x"});
                 // Byte 7 lies inside the header and before the length at offset 8, so the proxy
                 // cannot yet know how long the frame is.
                 for (int fd : fds) SendAll(fd, f.data(), 7);
                 WaitStop(stop);
                 CloseAll(fds);
               }});
  a.push_back({"slow", std::to_string(n(300)) + " peers sending a byte a second", 0,
               [=](uint16_t port, std::atomic<bool>& stop, std::string*) {
                 std::vector<int> fds = ConnectMany(port, n(300));
                 const std::vector<uint8_t> f = Frame("echo", 1, 1, {"slowly"});
                 for (size_t i = 0; !stop.load(); ++i) {
                   // Wraps around after the last byte, so the peers would send the same valid
                   // frame of 38 bytes again and again, one byte each round.
                   for (int fd : fds) SendAll(fd, &f[i % f.size()], 1);
                   for (int k = 0; k < 100 && !stop.load(); ++k)
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 }
                 CloseAll(fds);
               }});
  a.push_back({"vanish", std::to_string(n(1000)) + " connected peers vanish at once", 0,
               [=](uint16_t port, std::atomic<bool>& stop, std::string* note) {
                 std::vector<int> fds = ConnectMany(port, n(1000));
                 // Admitted once a peer behind them all is served (at most 60 s).
                 const auto t0 = Clock::now();
                 double admitted = -1;
                 while (MsSince(t0) < 60000 && admitted < 0) {
                   const int fd = Connect(port, 2000);
                   if (fd >= 0 && Echo(fd, 7, 2000) >= 0) admitted = MsSince(t0);
                   if (fd >= 0) ::close(fd);
                 }
                 // This is the moment the peers vanish, held back until the proxy has had the
                 // chance to admit them.
                 CloseAll(fds);
                 char text[96];
                 std::snprintf(text, sizeof text, "all admitted after %.0f ms", admitted);
                 *note = admitted < 0 ? "not all admitted in 60 s" : text;
                 WaitStop(stop);
               }});
  a.push_back(
      {"mute subscriber", "1 subscriber that never answers; 9 connections x 64 send_messages", 0,
       [=](uint16_t port, std::atomic<bool>& stop, std::string* note) {
         const int mute = Connect(port, 2000);
         const std::vector<uint8_t> sub = Frame("regist_message", 0, 1, {});
         // Nothing is read from this connection afterwards; it stays open until the end.
         SendAll(mute, sub.data(), sub.size());
         std::vector<int> fds = ConnectMany(port, 9);
         for (int fd : fds) {
           std::vector<uint8_t> burst;
           for (int i = 0; i < 64; ++i) {
             const std::vector<uint8_t> f =
                 Frame("send_messages", static_cast<uint16_t>(i), 100 + i,
                       {std::string("flood", 6), std::string(4, '\0')});
             burst.insert(burst.end(), f.begin(), f.end());
           }
           // The 64 calls go out as one block before any reply is read, so they reach the proxy
           // back to back.
           SendAll(fd, burst.data(), burst.size());
         }
         // How many of the 576 messages are answered, and when the last was.
         std::atomic<int> answered{0};
         std::vector<std::thread> readers;
         const auto t0 = Clock::now();
         std::atomic<double> last{0};
         for (int fd : fds) {
           // One reader for each connection, so that a connection without answers does not delay
           // the timing of the others. They share one 30 s deadline and count frames without
           // checking their stamps.
           readers.emplace_back([&, fd] {
             std::vector<uint8_t> r;
             const auto deadline = t0 + std::chrono::seconds(30);
             int got = 0;
             while (got < 64 && ReadFrame(fd, &r, deadline)) {
               ++got;
               answered.fetch_add(1);
               last = MsSince(t0);
             }
           });
         }
         for (std::thread& t : readers) t.join();
         char text[96];
         std::snprintf(text, sizeof text, "%d/576 send_messages answered, last after %.0f ms",
                       answered.load(), last.load());
         *note = text;
         WaitStop(stop);
         CloseAll(fds);
         ::close(mute);
       }});
  a.push_back(ClaimedLength(n(100), false));
  a.push_back(ClaimedLength(n(100), true));
  a.push_back(NeverRead(n(9), never_read_bytes));
  a.push_back(NeverRead(n(100), never_read_bytes));
  a.push_back({"large frame", "one 150 MB echo, then the connection stays idle", 0,
               [=](uint16_t port, std::atomic<bool>& stop, std::string* note) {
                 const int fd = Connect(port, 2000);
                 const double ms = Echo(fd, 5, 60000, std::string(150 << 20, 'L'));
                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                 // Read while the connection is still open, to show how much memory the proxy
                 // keeps for an idle peer after a large call. The global pid is used because an
                 // attack is handed only the port.
                 const long long idle = ResidentKib(g_proxy_pid);
                 char text[128];
                 std::snprintf(text, sizeof text,
                               "echo %s in %.0f ms; RSS %.0f MiB 1.5 s later, still connected",
                               ms >= 0 ? "ok" : "FAILED", ms, idle / 1024.0);
                 *note = text;
                 WaitStop(stop);
                 ::close(fd);
               }});
  a.push_back({"probe flood", "4-byte probes from one socket as fast as it sends", 0,
               [=](uint16_t, std::atomic<bool>& stop, std::string* note) {
                 const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
                 sockaddr_in to{};
                 to.sin_family = AF_INET;
                 to.sin_port = htons(30001);
                 to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                 std::atomic<long> replies{0};
                 long sent = 0;
                 std::thread counter([&] {
                   uint8_t buf[64];
                   while (!stop.load()) {
                     pollfd p{udp, POLLIN, 0};
                     // Only datagrams of exactly 52 bytes count as replies. The 20 ms poll lets
                     // the thread notice stop when nothing arrives.
                     if (::poll(&p, 1, 20) == 1 && ::recv(udp, buf, sizeof buf, 0) == 52) ++replies;
                   }
                 });
                 const uint8_t probe[4] = {1, 0, 2, 0};
                 const auto t0 = Clock::now();
                 while (!stop.load()) {
                   sent +=
                       ::sendto(udp, probe, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4;
                 }
                 // Taken before the join, so the counter's last wait does not lower the rates.
                 const double s = MsSince(t0) / 1000;
                 // The counter must end before the socket it polls is closed.
                 counter.join();
                 ::close(udp);
                 char text[96];
                 std::snprintf(text, sizeof text, "%.0f probes/s drew %.0f replies/s", sent / s,
                               replies.load() / s);
                 *note = text;
               }});
  a.push_back({"descriptors", "RLIMIT_NOFILE 64; 200 connections held", 64,
               [=](uint16_t port, std::atomic<bool>& stop, std::string*) {
                 // The kernel completes connections into the listen backlog before the proxy
                 // accepts them, so a connect here can succeed although the proxy has no
                 // descriptor left for it.
                 std::vector<int> fds = ConnectMany(port, n(200));
                 WaitStop(stop);
                 CloseAll(fds);
               }});
  return a;
}

std::string Rate(const Outcome& o) {
  char t[64];
  if (o.p50 >= 0)
    std::snprintf(t, sizeof t, "%d/%d, %.1f ms", o.ok, o.tried, o.p50);
  else
    std::snprintf(t, sizeof t, "%d/%d, -", o.ok, o.tried);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary, only;
  double scale = 1;
  size_t never_read_bytes = 256 * 1024;
  // Options are read in pairs of name and value. Unknown names are skipped with their value, and a
  // last argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--rpcwire") binary = argv[i + 1];
    if (k == "--only") only = argv[i + 1];
    if (k == "--scale") scale = std::atof(argv[i + 1]);
    // Sets the parameter size of the "never read" attacks, 256 KiB by default; fractions work, so
    // 0.5 means 512 bytes.
    if (k == "--reply-kib") never_read_bytes = static_cast<size_t>(std::atof(argv[i + 1]) * 1024);
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: hostile_harness --rpcwire PATH [--only NAME] [--scale F]\n");
    return 2;
  }
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  // The attacks hold a thousand sockets and more in this process, so the soft limit is raised to
  // the hard one. The proxy inherits this unless the attack sets its own limit.
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  // An ignored signal stays ignored across the spawn, so the proxy also starts with SIGPIPE
  // ignored.
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "| attack | sent | survived | well-behaved during (ok/tried, p50) | steady caller during "
      "| after | peak RSS (MiB) | RSS at end (MiB) | peak address space (MiB) | address space "
      "rise (MiB) | peak threads | peak fds | notes |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (const Attack& attack : Attacks(scale, never_read_bytes)) {
    // The commas on both sides make the match whole: --only idle,slow becomes ",idle,slow," and
    // contains ",slow,", whereas "slo" finds nothing.
    if (!only.empty() && ("," + only + ",").find("," + attack.name + ",") == std::string::npos)
      continue;
    // Created anew on each pass and destroyed at its end, also on the early continue, so no state
    // carries over between attacks.
    Proxy proxy(binary, FreePort(), attack.fd_limit);
    // Up and serving before the attack begins.
    const auto t0 = Clock::now();
    bool up = false;
    while (!up && MsSince(t0) < 10000) {
      const int fd = Connect(proxy.port(), 500);
      // A completed connect is not enough, as the kernel may finish it before the proxy serves
      // anyone; an answered echo is the proof.
      up = fd >= 0 && Echo(fd, 1, 1000) >= 0;
      if (fd >= 0) ::close(fd);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      std::printf("| %s | proxy did not start |\n", attack.name.c_str());
      continue;
    }
    std::atomic<bool> stop{false}, steady_stop{false};
    std::string note;
    Outcome steady;
    // The connection is made while the lambda is being created, on the main thread, and so before
    // the attack thread exists.
    std::thread steady_caller([&, fd = Connect(proxy.port(), 2000)] {
      steady = Steady(proxy.port(), fd, steady_stop, 3000);
    });
    proxy.MarkAttackStart();
    std::thread attacker([&] { attack.run(proxy.port(), stop, &note); });
    // Gives the attack a head start, so that the first fresh peers already meet it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Outcome during = WellBehaved(proxy.port(), attack.during_s, 3000);
    // The steady caller ends before the attack does, so its figures contain no calls from the
    // recovery phase.
    steady_stop = true;
    steady_caller.join();
    stop = true;
    // Some attacks finish their own work before they look at stop, so this can take well beyond
    // the measured seconds. After it the note is complete and their sockets are closed.
    attacker.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Outcome after = WellBehaved(proxy.port(), 3, 3000);
    // Asked before Stop, which kills the process and would make each proxy look dead.
    const bool alive = proxy.Alive();
    const Figures f = proxy.figures();
    proxy.Stop();
    std::printf("| %s | %s | %s | %s | %s | %s | %.0f | %.0f | %.0f | %.0f | %d | %d | %s |\n",
                attack.name.c_str(), attack.sent.c_str(),
                alive && after.ok > 0 ? "yes" : (alive ? "alive, not serving" : "no"),
                Rate(during).c_str(), Rate(steady).c_str(), Rate(after).c_str(),
                f.peak_rss_kib / 1024.0, f.end_rss_kib / 1024.0, f.peak_vm_kib / 1024.0,
                (f.attack_peak_vm_kib - f.base_vm_kib) / 1024.0, f.peak_threads, f.peak_fds,
                note.c_str());
    std::fflush(stdout);
  }
  return 0;
}
