// The TLS engine's exported calls: argument checks, the session's final error and reason, and the
// check that the peer speaks TLS at all. The TLS itself is in the OS part (tlsengine_os.h).
#include "tlsengine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "tlsengine_os.h"

// The exported handles: a session keeps its first error, so every later call returns it.
struct tlse_config {
  tlse::OsConfig* os;
  int role;
};

struct tlse_session {
  tlse::OsSession* os = nullptr;
  int role = TLSE_CLIENT;
  int error = 0;                // the first error, then final
  bool closed = false;          // tlse_close was called: no more writes
  size_t sniffed = 0;           // how many of the peer's first bytes were checked (see kSniffed)
  unsigned char first[8] = {};  // the peer's first bytes, for the reason of a plain peer
  char reason[512] = "";
};

namespace tlse {

void Reason::Set(const char* format, ...) {
  if (text == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, size, format, args);
  va_end(args);
}

}  // namespace tlse

namespace {

// A TLS record begins with its content type and the major version 3. The first record of a
// server is a handshake (22) or an alert (21); a client's first record is its hello (22). A
// plain rpcwire frame starts with its slot id as u16 little-endian (second byte 0), so two
// bytes tell the two apart, however the frame goes on.
constexpr size_t kSniffed = 2;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kAlertRecord = 21;
constexpr unsigned char kMajorVersion = 3;

void SetReason(char* reason, size_t size, const char* text) {
  if (reason != nullptr && size > 0) std::snprintf(reason, size, "%s", text);
}

tlse::Reason Of(tlse_session* s) {
  return tlse::Reason{s->reason, sizeof s->reason};
}

// Records a result of the OS part: an error becomes the session's final one.
int Result(tlse_session* s, int rc) {
  if (rc <= TLSE_ERR_ARG) s->error = rc;
  return rc;
}

// Checks the peer's first bytes, as they come in (one call may bring one byte only).
bool LooksLikeTls(tlse_session* s, const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size && s->sniffed < sizeof s->first; ++i)
    s->first[s->sniffed++] = data[i];
  if (s->sniffed >= 1) {
    const unsigned char type = s->first[0];
    const bool ok = type == kHandshakeRecord || (s->role == TLSE_CLIENT && type == kAlertRecord);
    if (!ok) return false;
  }
  return s->sniffed < 2 || s->first[1] == kMajorVersion;
}

}  // namespace

extern "C" {

int tlse_config_create(const tlse_options* options, tlse_config** out, char* reason,
                       size_t reason_size) {
  SetReason(reason, reason_size, "");
  if (out == nullptr || options == nullptr) {
    SetReason(reason, reason_size, "null options or result pointer");
    return TLSE_ERR_ARG;
  }
  *out = nullptr;
  const tlse_options& o = *options;
  const bool client = o.role == TLSE_CLIENT;
  const char* missing = nullptr;
  if (o.role != TLSE_CLIENT && o.role != TLSE_SERVER) {
    missing = "a role (TLSE_CLIENT or TLSE_SERVER)";
  } else if (!client &&
             (o.verify_client < TLSE_VERIFY_NONE || o.verify_client > TLSE_VERIFY_REQUIRED)) {
    missing = "a client verification of none, optional or required";
  } else if (client && o.verify_client != TLSE_VERIFY_NONE) {
    missing = "verify_client 0: a client always verifies the server";
  } else if ((client || o.verify_client != TLSE_VERIFY_NONE) &&
             (o.ca_file == nullptr || !*o.ca_file)) {
    missing = client ? "a CA file to verify the server with"
                     : "a CA file to verify client certificates with";
  } else if (!client && (o.cert_file == nullptr || !*o.cert_file)) {
    missing = "a certificate file: a server must show one";
  } else if ((o.cert_file != nullptr && *o.cert_file) != (o.key_file != nullptr && *o.key_file)) {
    missing = "a certificate and its key, both or neither";
  }
  if (missing != nullptr) {
    if (reason != nullptr && reason_size > 0)
      std::snprintf(reason, reason_size, "TLS config needs %s", missing);
    return TLSE_ERR_ARG;
  }
  auto* config = new (std::nothrow) tlse_config{nullptr, o.role};
  if (config == nullptr) {
    SetReason(reason, reason_size, "out of memory");
    return TLSE_ERR_NOMEM;
  }
  const int rc = tlse::MakeConfig(o, &config->os, tlse::Reason{reason, reason_size});
  if (rc != 0) {
    delete config;
    return rc;
  }
  *out = config;
  return 0;
}

void tlse_config_free(tlse_config* config) {
  if (config == nullptr) return;
  tlse::FreeConfig(config->os);
  delete config;
}

int tlse_config_cert_dates(const tlse_config* config, int64_t* not_before, int64_t* not_after) {
  if (config == nullptr || not_before == nullptr || not_after == nullptr) return TLSE_ERR_ARG;
  int64_t from = 0;
  int64_t until = 0;
  if (!tlse::OwnCertDates(config->os, &from, &until)) return TLSE_ERR_ARG;
  *not_before = from;
  *not_after = until;
  return 0;
}

int tlse_session_create(tlse_config* config, const char* peer_name, tlse_session** out,
                        char* reason, size_t reason_size) {
  SetReason(reason, reason_size, "");
  if (out == nullptr || config == nullptr) {
    SetReason(reason, reason_size, "null config or result pointer");
    return TLSE_ERR_ARG;
  }
  *out = nullptr;
  const bool client = config->role == TLSE_CLIENT;
  if (client != (peer_name != nullptr) || (client && !*peer_name)) {
    SetReason(reason, reason_size,
              client ? "a client session needs the name or address the server must show"
                     : "a server session takes no peer name");
    return TLSE_ERR_ARG;
  }
  auto* s = new (std::nothrow) tlse_session;
  if (s == nullptr) {
    SetReason(reason, reason_size, "out of memory");
    return TLSE_ERR_NOMEM;
  }
  const int rc =
      tlse::MakeSession(config->os, peer_name, &s->os, tlse::Reason{reason, reason_size});
  if (rc != 0) {
    delete s;
    return rc;
  }
  s->role = config->role;
  *out = s;
  return 0;
}

void tlse_session_free(tlse_session* session) {
  if (session == nullptr) return;
  tlse::FreeSession(session->os);
  delete session;
}

int tlse_feed(tlse_session* s, const void* data, size_t size) {
  if (s == nullptr || (data == nullptr && size > 0)) return TLSE_ERR_ARG;
  if (s->error != 0) return s->error;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (s->sniffed < kSniffed && !LooksLikeTls(s, bytes, size)) {
    char hex[3 * sizeof s->first + 1] = "";
    size_t len = 0;
    for (size_t i = 0; i < s->sniffed; ++i)
      len += std::snprintf(hex + len, sizeof hex - len, "%s%02x", i ? " " : "", s->first[i]);
    Of(s).Set("the peer's first bytes (%s) are not a TLS record: a plain peer, not TLS", hex);
    return Result(s, TLSE_ERR_NOT_TLS);
  }
  size_t fed = tlse::Feed(s->os, data, size);
  return static_cast<int>(fed);
}

int tlse_take(tlse_session* s, void* buffer, size_t capacity) {
  if (s == nullptr || (buffer == nullptr && capacity > 0)) return TLSE_ERR_ARG;
  return static_cast<int>(
      tlse::Take(s->os, buffer, capacity > TLSE_BUFFER_SIZE ? TLSE_BUFFER_SIZE : capacity));
}

int tlse_handshake(tlse_session* s) {
  if (s == nullptr) return TLSE_ERR_ARG;
  if (s->error != 0) return s->error;
  return Result(s, tlse::Handshake(s->os, Of(s)));
}

int tlse_write(tlse_session* s, const void* data, size_t size) {
  if (s == nullptr || (data == nullptr && size > 0)) return TLSE_ERR_ARG;
  if (s->error != 0) return s->error;
  if (s->closed) {
    Of(s).Set("write after tlse_close");
    return TLSE_ERR_ARG;
  }
  if (size == 0) return 0;
  return Result(s, tlse::Write(s->os, data, size, Of(s)));
}

int tlse_read(tlse_session* s, void* buffer, size_t capacity) {
  if (s == nullptr || buffer == nullptr || capacity == 0) return TLSE_ERR_ARG;
  if (s->error != 0) return s->error;
  return Result(s, tlse::Read(s->os, buffer, capacity, Of(s)));
}

int tlse_key_update(tlse_session* s) {
  if (s == nullptr) return TLSE_ERR_ARG;
  if (s->error != 0) return s->error;
  if (!tlse::HandshakeDone(s->os) || s->closed) return TLSE_ERR_ARG;
  return Result(s, tlse::KeyUpdate(s->os, Of(s)));
}

int tlse_close(tlse_session* s) {
  if (s == nullptr) return TLSE_ERR_ARG;
  if (s->error != 0) return s->error;
  if (s->closed) return 0;
  s->closed = true;
  return Result(s, tlse::Close(s->os, Of(s)));
}

int tlse_peer_name(const tlse_session* s, char* buffer, size_t size) {
  if (s == nullptr || (buffer == nullptr && size > 0)) return TLSE_ERR_ARG;
  if (!tlse::HandshakeDone(s->os)) return TLSE_ERR_ARG;
  const char* name = tlse::PeerName(s->os);
  if (size > 0) std::snprintf(buffer, size, "%s", name);
  return static_cast<int>(std::strlen(name));
}

int tlse_session_info(const tlse_session* s, tlse_info* info) {
  if (s == nullptr || info == nullptr) return TLSE_ERR_ARG;
  std::memset(info, 0, sizeof *info);
  tlse::Info(s->os, info);
  return 0;
}

const char* tlse_reason(const tlse_session* s) {
  return s == nullptr ? nullptr : s->reason;
}

}  // extern "C"
