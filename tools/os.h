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

// What a trial bind of an address tells about it. The socket is closed again at once.
enum class BindOutcome {
  kFree,      // nothing holds the address
  kInUse,     // another socket holds it (EADDRINUSE)
  kNotLocal,  // the address belongs to no interface of this host (EADDRNOTAVAIL)
  kFailed,    // anything else; the error says what
};
// A TCP bind of ip:port with the options the proxy's listener uses, so that a port held by a
// listening socket shows as in use.
BindOutcome TryBindTcp(const std::string& ip, uint16_t port, std::string* error);
// A UDP bind of port on all addresses, as the proxy's discovery socket is bound.
BindOutcome TryBindUdp(uint16_t port, std::string* error);

// What one TCP connection attempt gave.
enum class ConnectOutcome {
  kConnected,  // someone accepts connections there (the connection is closed again)
  kRefused,    // nobody listens: the host answered with a reset
  kNoAnswer,   // nothing came back within the time allowed
  kFailed,     // anything else (unreachable network, ...); the error says what
};
// Tries to connect to ip:port for at most timeout_ms.
ConnectOutcome TryConnect(const std::string& ip, uint16_t port, int timeout_ms, std::string* error);
// Connects as TryConnect does and, when connected, keeps the connection: *sock is then a blocking
// socket that osbase's socket calls take (close it with CloseTcp), else -1.
ConnectOutcome ConnectTcp(const std::string& ip, uint16_t port, int timeout_ms, int* sock,
                          std::string* error);
void CloseTcp(int sock);

// True when `path` names an existing directory.
bool IsDirectory(const std::string& path);

// What reading a small file gave.
enum class ReadOutcome { kRead, kMissing, kDirectory, kNotRegular, kTooLarge, kFailed };
// Reads `path` whole into *out when it is a regular file of at most `max` bytes. Never waits: a
// named pipe or a device is refused before anything is read from it, and no more than max + 1
// bytes are read, whatever the file's size claims, so a file that grows is still bounded. `error`
// says why for kFailed.
ReadOutcome ReadSmallFile(const std::string& path, size_t max, std::string* out,
                          std::string* error);
// A new private directory under the system's temporary directory, "" on failure.
std::string MakeTempDir();
// Removes an empty directory.
void RemoveDir(const std::string& path);
// "dir/name" with this system's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// The text of `gbk` in UTF-8. The proxy describes result codes in the GBK code page (Chinese
// text for some codes), which neither a UTF-8 terminal nor JSON can show as it is. False when
// `gbk` is not valid GBK or the system has no converter for it.
bool GbkToUtf8(const std::string& gbk, std::string* utf8);
// UTF-8 text as this terminal shows it: unchanged on POSIX, whose terminals take UTF-8; on
// Windows converted to the console's output code page when standard output is a console.
std::string ForTerminal(const std::string& utf8);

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
