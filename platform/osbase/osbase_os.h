// What osbase needs from the OS: posix_*.cc and win_*.cc implement it, and the exported functions
// that are the same everywhere (sync.cc, library.cc, socket.cc) are written once over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "handles.h"

namespace osbase {

// ---- Locks and events (posix_sync.cc, win_sync.cc) ----------------------------------------------

// A new re-entrant lock, an object of Kind::kLock; null when the OS cannot make one. May throw
// std::bad_alloc, leaving nothing behind.
std::shared_ptr<Object> NewLock();
// Enter blocks until the calling thread holds `lock` (a holder enters again at once); Leave leaves
// once. `lock` is an object that NewLock made.
void EnterLock(Object& lock);
void LeaveLock(Object& lock);

// A new unnamed event, a Waitable of Kind::kEvent: manual or auto reset, signalled or not; null
// when the OS cannot make one. May throw std::bad_alloc, leaving nothing behind.
std::shared_ptr<Object> NewEvent(bool manual_reset, bool signalled);
// Signal or reset an object that NewEvent made.
void SignalEvent(Object& event);
void ClearEvent(Object& event);

// ---- Dynamic loading (posix_library.cc, win_library.cc) ----------------------------------------

// What a bare name is completed with: the directory that holds osbase itself, with a trailing
// separator; empty when it cannot be found.
std::string OwnDirectory();
// True when `file_name` names a directory part (so it is not looked for beside osbase).
bool HasDirectoryPart(const char* file_name);
// The library at `path` loaded as an object of Kind::kLibrary, or null when it cannot be loaded.
// May throw std::bad_alloc, and unloads it then. `path` is beside osbase or has a directory part.
std::shared_ptr<Object> LoadLibraryAt(const std::string& path);
// The address of `name` in an object that LoadLibraryAt made, or null.
void* LibrarySymbol(Object& library, const char* name);

// ---- Sockets (posix_socket.cc, win_socket.cc) ------------------------------------------------
// The blocking stream calls (sys_Select, sys_Recv, sys_Send, sys_CloseSocket) are wholly the OS's
// and stay there; what follows serves the exported functions of socket.cc.

// An IPv4 address and port in host order; ip 0 is any address.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// A new IPv4 socket, stream or datagram, that child processes do not inherit; -1 on failure.
int OpenSocket(bool stream, int protocol);
// Binds `sock` to `at` exclusively: no other socket of any process can take the same port.
// 0, or ERR_FAILED.
int BindSocket(int sock, const Endpoint& at);
// Receives one datagram of at most `size` bytes (the rest of a longer one is dropped), with its
// sender in *from. The datagram's length, or ERR_FAILED.
int ReceiveDatagram(int sock, void* buffer, int size, Endpoint* from);
// Sends one datagram. The bytes sent, or ERR_FAILED.
int SendDatagram(int sock, const Endpoint& to, const void* data, int length);
// Shuts a connected socket down in both directions; the descriptor stays open.
void ShutdownSocket(int sock);
// Ends a send that failed with `rc` (socket.cc). Once part of the data has gone out (`partial`),
// the stream cannot carry another message: the peer would read the next one as the rest of this
// one. So any failure after the first byte, and a lost connection, shut the socket down both
// ways and give ERR_NOT_CONNECTED; a failure before any byte left keeps the stream whole and
// gives `rc`.
int EndFailedSend(int sock, int rc, bool partial);

// ---- The processor -----------------------------------------------------------------------------

// Tells the processor that this thread is spinning, in the loops that watch a flag for a moment
// before they sleep.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace osbase
