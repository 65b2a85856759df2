// What the TLS engine needs from the system's TLS library, one implementation per OS
// (posix_tlsengine.cc over OpenSSL, win_tlsengine.cc over SChannel). The portable part
// (tlsengine.cc) has checked every pointer and the session's state before it calls in here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tlsengine.h"

namespace tlse {

// Where an OS function writes its reason: the session's own buffer or the caller's.
struct Reason {
  char* text;
  size_t size;
  // Replaces the text (printf style), cut to size.
  void Set(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

struct OsConfig;
struct OsSession;

// A config from checked options (role and verify values valid, the files required for the role
// given). 0, or a TLSE_ERR_* code with the reason.
int MakeConfig(const tlse_options& options, OsConfig** out, Reason reason);
// Sessions made from the config keep what they need of it alive.
void FreeConfig(OsConfig* config);
// The validity of the config's own certificate (Unix seconds): false when it has none.
bool OwnCertDates(const OsConfig* config, int64_t* not_before, int64_t* not_after);

// A session of the config's role; peer_name is set exactly for a client.
int MakeSession(OsConfig* config, const char* peer_name, OsSession** out, Reason reason);
void FreeSession(OsSession* session);

// Ciphertext in: bytes taken (0 when the buffer is full). Never fails.
size_t Feed(OsSession* s, const void* data, size_t size);
// Ciphertext out: bytes given (0 when none waits).
size_t Take(OsSession* s, void* buffer, size_t capacity);

// As the exported calls of the same name, without their argument checks. An error code comes
// with its reason set.
int Handshake(OsSession* s, Reason reason);
int Write(OsSession* s, const void* data, size_t size, Reason reason);
int Read(OsSession* s, void* buffer, size_t capacity, Reason reason);
int KeyUpdate(OsSession* s, Reason reason);
int Close(OsSession* s, Reason reason);

bool HandshakeDone(const OsSession* s);
// The verified peer name (see tlse_peer_name), valid once the handshake is done.
const char* PeerName(const OsSession* s);
void Info(const OsSession* s, tlse_info* info);

}  // namespace tlse
