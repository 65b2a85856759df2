// Small fixtures for tests that use real sockets, threads and files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then closed), chosen outside the
// range the system hands to outgoing connections.
uint16_t FreeTcpPort();

// Binds a TCP socket to 127.0.0.1:port (0: any free port) and closes it again; the port bound,
// or 0 when the bind failed.
uint16_t BindTcpPort(uint16_t port);

// Binds a UDP socket to 0.0.0.0:port and closes it again; true when the bind succeeded.
bool BindUdpPort(uint16_t port);

// True once UDP `port` is free on every address, within timeout_ms. A test that starts a proxy
// waits for the discovery port first: ctest lets one such program run at a time, but under Wine
// the port of the one before may still be taken when the next starts. Wine keeps a process's
// sockets in its server, which closes them only once it has taken in that the process ended,
// and a server busy with the other tests' processes does that after ctest has started the next
// program. Linux frees them as the process ends, so there the wait returns at once.
bool WaitUdpPortFree(uint16_t port, int timeout_ms);

// A fresh empty directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Sets an environment variable for the life of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// A plain blocking TCP socket that speaks exact bytes, for driving a peer by hand.
class RawSocket {
 public:
  RawSocket() = default;
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Connects to 127.0.0.1:port, retrying for up to timeout_ms. False when it never connects.
  bool Connect(uint16_t port, int timeout_ms = 2000);
  // Connects to 127.0.0.1:port from the loopback address `source` (e.g. "127.0.0.2").
  bool ConnectFrom(const char* source, uint16_t port);
  // The local port of the connection, 0 when not connected.
  uint16_t LocalPort() const;
  // Sends every byte; false on failure.
  bool Send(const void* data, size_t size);
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  // Receives exactly `size` bytes within timeout_ms; fewer when the peer closes or time runs out.
  std::vector<uint8_t> Recv(size_t size, int timeout_ms = 2000);
  // Everything that arrives within timeout_ms (until the peer closes or the time runs out);
  // `closed`, when given, tells whether the peer's close (or a reset) ended it.
  std::vector<uint8_t> RecvFor(int timeout_ms, bool* closed = nullptr);
  // True when the peer has closed the connection (a read gives 0 or an error) within timeout_ms.
  bool WaitClosed(int timeout_ms);
  // True when bytes (or the peer's close) wait to be read within timeout_ms; reads nothing.
  bool WaitForBytes(int timeout_ms) const;
  void Close();
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  friend class RawListener;
  int fd_ = -1;
};

// A TCP port on 127.0.0.1 held by a socket that is bound but does not listen: a connection to it
// is refused, and the system gives the port to no other socket, until Release(). A RawListener
// made with `shared` can listen on it meanwhile, so a test can stop a peer's listener and know
// that nothing answers on the port until it listens there again, not even the listener's own
// backlog or another process's listener that happened to be given the freed port. (Linux also
// lets a channel's listener bind beside the hold; Windows takes the port exclusively, so there the
// hold must be released first.)
class PortHold {
 public:
  PortHold();
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  uint16_t port() const { return port_; }
  bool valid() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listening TCP socket on 127.0.0.1.
class RawListener {
 public:
  // port 0: any free port; shared: may listen on the port a PortHold holds.
  explicit RawListener(uint16_t port = 0, bool shared = false);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  uint16_t port() const { return port_; }
  bool valid() const { return fd_ >= 0; }
  // Accepts one peer within timeout_ms; an invalid socket when none came.
  RawSocket Accept(int timeout_ms = 2000);
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP socket bound to 127.0.0.1 (or the loopback address `source`) on any free port.
class RawUdp {
 public:
  explicit RawUdp(const char* source = nullptr);
  ~RawUdp();
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;
  bool SendTo(uint16_t port, const void* data, size_t size);
  // One datagram within timeout_ms (empty when none came).
  std::vector<uint8_t> RecvFrom(int timeout_ms);

 private:
  int fd_ = -1;
};

// Runs this test executable again as a child process with --gtest_filter=`filter` and the
// environment variable `env_name`=`env_value` added; returns its exit status (-1 on failure).
int RunSelf(const std::string& filter, const char* env_name, const std::string& env_value);

// Shuts a connected socket down in both directions without closing it, as a lost connection
// looks to both ends; the descriptor stays valid for whoever owns it.
void CutConnection(int fd);

// True when the openssl command is on PATH (the test CA script needs it).
bool HaveOpenssl();

// A directory of test certificates made once per test program by scripts/make-test-ca.sh under
// `source_dir` (the CA, server, client, expired and other-name certificates it makes); "" when
// they cannot be made (no openssl command, or the script failed).
const std::string& TestCertDir(const char* source_dir);

// The number of threads of this process now, -1 when it cannot be told.
int ThreadCount();

// Milliseconds of a steady clock, for measuring waits in tests.
int64_t NowMs();

// Polls `pred` every 5 ms until it holds or timeout_ms passes; returns its last value.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms);

}  // namespace testsupport

#include "test_support_inl.h"
