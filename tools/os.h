// The per-OS services of the rpcwire command: stop requests, environment, UDP discovery sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rpcwire_cli {

// Makes Ctrl-C, SIGTERM (POSIX) and console close events (Windows) set a flag instead of ending
// the process, so the long-running commands can leave cleanly. Call once, early.
void InstallStopHandler();
// True once a stop was requested. Lock-free; any thread.
bool StopRequested();

// Sets an environment variable of this process, so the libraries loaded later see it.
bool SetEnvVar(const char* name, const char* value);

// A UDP socket bound to any local port, for discovery probes and their replies.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens the socket; `broadcast` allows sending to a broadcast address. False with `error` set.
  bool Open(bool broadcast, std::string* error);
  // Sends one datagram to ip:port. False with `error` set.
  bool SendTo(const std::string& ip, uint16_t port, const void* data, size_t size,
              std::string* error);
  // Waits up to timeout_ms for one datagram; its length (the rest is cut), 0 when none came,
  // -1 on failure. `from` receives the sender's dotted address.
  int RecvFrom(void* data, size_t size, int timeout_ms, std::string* from);

 private:
  intptr_t fd_ = -1;
};

}  // namespace rpcwire_cli
