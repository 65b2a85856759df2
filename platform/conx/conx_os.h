// The socket calls that conx needs from the OS: posix_conx.cc and win_conx.cc implement them.
#pragma once

#include <cstdint>

#include "osbase.h"  // the send bound, which sys_Send and conx's sockets share

namespace conx {

// Sockets are ints everywhere in our interfaces; -1 is none.
constexpr int kNoSocket = -1;

// Readies the OS socket layer once per process; thread-safe. False when it cannot be used.
bool SocketsReady();

// A non-blocking listening socket bound to ip:port (both in host order), or kNoSocket. On success
// *bound_port is the port it got (the same as `port` unless that was 0).
int OpenListener(uint32_t ip, uint16_t port, uint16_t* bound_port);

// Waits at most `ms` milliseconds until `sock` is readable (for a listener: a peer waits).
bool WaitReadable(int sock, int ms);

// Accepts a waiting peer from a non-blocking listener without waiting; kNoSocket when none waits.
int AcceptPeer(int listener);

enum class Connect { kDone, kPending, kFailed };

// Starts a non-blocking connect to ip:port (host order). *sock is the new socket for kDone and
// kPending, kNoSocket for kFailed.
Connect StartConnect(uint32_t ip, uint16_t port, int* sock);

// Waits at most `ms` milliseconds for a pending connect to finish.
Connect PollConnect(int sock, int ms);

// How long a send may wait for a peer that takes no bytes at all before the send fails. Without
// a bound, a peer that stops reading would block its sender forever, and with it everyone that
// waits for the sender's lock (stopping a channel, stopping the proxy). sys_Send enforces it: on
// POSIX by itself, on Windows through the socket's send timeout, which is set here.
constexpr int kSendStallMs = OSBASE_SEND_STALL_MS;

// Puts a connected socket into the form that callers get: blocking, with TCP_NODELAY (and on
// Windows a send timeout of kSendStallMs). False when the socket is not usable (a connect that
// reached its own port, a failed option).
bool PrepareConnected(int sock);

// The peer's address and port of a connected socket, host order.
bool PeerAddress(int sock, uint32_t* ip, uint16_t* port);

// Closes a socket; kNoSocket is ignored.
void CloseSocket(int sock);

}  // namespace conx
