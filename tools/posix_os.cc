// POSIX services of the rpcwire command: signal-driven stop requests and BSD UDP sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace rpcwire_cli {
namespace {
// Written by the signal handler: a lock-free atomic is async-signal-safe, a mutex would not be.
std::atomic<bool> stop_requested{false};
// If the atomic fell back to a lock, a signal arriving while that lock was held could deadlock in
// the handler, so such a platform fails to compile.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be signal-safe");

// Does nothing but set the flag; the interrupted code has to notice it through StopRequested.
void OnSignal(int) {
  stop_requested.store(true);
}

// Call it directly after the failing call, since later library calls may overwrite errno.
std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Port and address are stored in network byte order. False when ip is not dotted IPv4 text; host
// names are not resolved.
bool MakeAddress(const std::string& ip, uint16_t port, sockaddr_in* a) {
  std::memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

// The answer is a snapshot: the socket is closed before returning, so another process can still
// take the address afterwards.
BindOutcome TryBind(int type, bool reuse, const std::string& ip, uint16_t port,
                    std::string* error) {
  sockaddr_in a;
  if (!MakeAddress(ip, port, &a)) {
    *error = "bad address " + ip;
    return BindOutcome::kFailed;
  }
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) {
    *error = ErrnoText("socket");
    return BindOutcome::kFailed;
  }
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  BindOutcome outcome = BindOutcome::kFree;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Saved at once, because strerror and close may change errno before the outcome is chosen from
    // it.
    const int e = errno;
    *error = std::strerror(e);
    outcome = e == EADDRINUSE      ? BindOutcome::kInUse
              : e == EADDRNOTAVAIL ? BindOutcome::kNotLocal
                                   : BindOutcome::kFailed;
  }
  close(fd);
  return outcome;
}
}  // namespace

// SO_REUSEADDR, as the listener has it: a port that only old connections of an earlier run still
// hold (TIME_WAIT) is free for it, while a listening socket still shows as in use.
BindOutcome TryBindTcp(const std::string& ip, uint16_t port, std::string* error) {
  return TryBind(SOCK_STREAM, true, ip, port, error);
}

// Binds without SO_REUSEADDR, which on some systems would let a UDP bind succeed beside another
// socket that also set it.
BindOutcome TryBindUdp(uint16_t port, std::string* error) {
  return TryBind(SOCK_DGRAM, false, "0.0.0.0", port, error);
}

// Shares ConnectTcp's outcomes and only drops the connection, which is open just for kConnected.
ConnectOutcome TryConnect(const std::string& ip, uint16_t port, int timeout_ms,
                          std::string* error) {
  int sock = -1;
  const ConnectOutcome o = ConnectTcp(ip, port, timeout_ms, &sock, error);
  if (sock >= 0) close(sock);
  return o;
}

void CloseTcp(int sock) {
  if (sock >= 0) close(sock);
}

// Connects in non-blocking mode so that poll can bound the wait, then restores blocking mode. On
// each path without a connection, *sock stays -1 and a descriptor already opened is closed here;
// on success the caller owns it.
ConnectOutcome ConnectTcp(const std::string& ip, uint16_t port, int timeout_ms, int* sock,
                          std::string* error) {
  *sock = -1;
  sockaddr_in a;
  if (!MakeAddress(ip, port, &a)) {
    *error = "bad address " + ip;
    return ConnectOutcome::kFailed;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *error = ErrnoText("socket");
    return ConnectOutcome::kFailed;
  }
  // Must come before connect, which would otherwise block for the system's own timeout instead of
  // timeout_ms.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  int e = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    e = errno;
    // EINPROGRESS means the handshake has started. Another error, such as an unreachable network,
    // is already final and skips the wait.
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, timeout_ms);
      if (ready <= 0) {
        // Closing the socket abandons the attempt that is still pending.
        close(fd);
        return ConnectOutcome::kNoAnswer;
      }
      socklen_t len = sizeof e;
      // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or a
      // code such as ECONNREFUSED, which replaces EINPROGRESS in e.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
  }
  if (e == 0) {
    // Clears only O_NONBLOCK and keeps the other status flags.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    *sock = fd;
    return ConnectOutcome::kConnected;
  }
  close(fd);
  *error = std::strerror(e);
  return e == ECONNREFUSED ? ConnectOutcome::kRefused : ConnectOutcome::kFailed;
}

// An unset or empty TMPDIR falls back to /tmp.
std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/rpcwire-proxy.XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the real name. It
  // creates the directory with access for its owner only.
  return mkdtemp(&pattern[0]) != nullptr ? pattern : "";
}

void RemoveDir(const std::string& path) {
  rmdir(path.c_str());
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// *utf8 is assigned only on success, so a caller can keep its previous text when the conversion
// fails.
bool GbkToUtf8(const std::string& gbk, std::string* utf8) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // A GBK character of one or two bytes is at most three bytes of UTF-8.
  std::string out(gbk.size() * 3 / 2 + 4, '\0');
  // iconv takes a non-const pointer for its input but does not write through it.
  char* in_at = const_cast<char*>(gbk.data());
  size_t in_left = gbk.size();
  char* out_at = &out[0];
  size_t out_left = out.size();
  const size_t r = iconv(cd, &in_at, &in_left, &out_at, &out_left);
  iconv_close(cd);
  // An invalid or cut-off character makes iconv return -1; a lead byte at the end without its
  // second byte is such a case.
  if (r == static_cast<size_t>(-1) || in_left != 0) return false;
  // out_left counts the unused bytes, so this trims the buffer to what was written.
  out.resize(out.size() - out_left);
  *utf8 = std::move(out);
  return true;
}

std::string ForTerminal(const std::string& utf8) {
  return utf8;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReadOutcome ReadSmallFile(const std::string& path, size_t max, std::string* out,
                          std::string* error) {
  // Non-blocking, so that opening a pipe without a writer returns at once instead of waiting.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file has its own outcome and leaves both *out and *error untouched.
    if (errno == ENOENT) return ReadOutcome::kMissing;
    *error = std::strerror(errno);
    return ReadOutcome::kFailed;
  }
  struct stat st;
  ReadOutcome outcome = ReadOutcome::kRead;
  // Examines the open descriptor rather than the path, so the checks and the reads concern the
  // same file even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    outcome = ReadOutcome::kFailed;
  } else if (S_ISDIR(st.st_mode)) {
    outcome = ReadOutcome::kDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    outcome = ReadOutcome::kNotRegular;
  } else if (static_cast<uint64_t>(st.st_size) > max) {
    outcome = ReadOutcome::kTooLarge;
  }
  out->clear();
  char buf[16384];
  while (outcome == ReadOutcome::kRead) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal before any data arrived is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      outcome = ReadOutcome::kFailed;
    } else if (n == 0) {
      break;
    } else {
      out->append(buf, static_cast<size_t>(n));
      // Checked again after each chunk, because the file can grow after fstat. A file of exactly
      // max bytes is still accepted.
      if (out->size() > max) outcome = ReadOutcome::kTooLarge;
    }
  }
  close(fd);
  return outcome;
}

// sa_flags stays 0, without SA_RESTART, so a signal can interrupt a blocking call with EINTR.
// RecvFrom reports that as 0, which gives its caller a chance to check StopRequested. Closing the
// terminal (SIGHUP) counts as a stop request too.
void InstallStopHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A reader that went away (e.g. `| head`) must not kill a proxy before it deinitialises.
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
  return stop_requested.load();
}

// The 1 replaces a value that is already set.
bool SetEnvVar(const char* name, const char* value) {
  return setenv(name, value, 1) == 0;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(static_cast<int>(fd_));
}

bool UdpSocket::Open(bool broadcast, std::string* error) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    *error = ErrnoText("socket");
    return false;
  }
  // Stored before the broadcast option is tried, so the destructor closes the socket even when
  // that step fails.
  fd_ = fd;
  const int on = 1;
  if (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    *error = ErrnoText("SO_BROADCAST");
    return false;
  }
  return true;
}

// Needs a successful Open first, with broadcast true when ip is a broadcast address.
bool UdpSocket::SendTo(const std::string& ip, uint16_t port, const void* data, size_t size,
                       std::string* error) {
  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    *error = "bad address " + ip;
    return false;
  }
  const ssize_t n = sendto(static_cast<int>(fd_), data, size, 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(size)) {
    *error = ErrnoText("sendto");
    return false;
  }
  return true;
}

// 0 covers a timeout, an interrupting signal and a refused probe alike, so a caller can keep
// waiting on it; only -1 is an error. *from is written only when a datagram was received.
int UdpSocket::RecvFrom(void* data, size_t size, int timeout_ms, std::string* from) {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  // poll takes a negative timeout as no limit, so one is turned into an immediate check, as may
  // happen with a deadline already past.
  const int ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0) return -1;
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  const ssize_t n =
      recvfrom(static_cast<int>(fd_), data, size, 0, reinterpret_cast<sockaddr*>(&peer), &len);
  // An ICMP "port unreachable" for the probe shows up as a refused receive: nobody listens.
  if (n < 0) return errno == ECONNREFUSED || errno == EINTR ? 0 : -1;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  *from = text;
  return static_cast<int>(n);
}

}  // namespace rpcwire_cli
