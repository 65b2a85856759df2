/*
 * tlsengine: TLS sessions over buffers, for secure channels.
 *
 * The engine owns no socket. The caller moves the bytes: what arrives from the peer goes in with
 * tlse_feed, what the session wants sent comes out with tlse_take. Between the two, tlse_handshake,
 * tlse_write (plaintext in) and tlse_read (plaintext out) do the protocol. Each session buffers at
 * most TLSE_BUFFER_SIZE bytes of ciphertext each way, in a buffer made with the session; after
 * the handshake the engine allocates nothing per record. (OpenSSL 3.0 under it still takes 40-byte
 * blocks, given back at once, for the packet builder it lays records out with: three for each
 * record it writes, one for each it reads. No choice of BIO, buffer mode or write size changes
 * that; only fewer records do, so callers seal small messages together.)
 *
 * A config holds what the sessions of one role share: the role, the CAs to trust, the own
 * certificate and key, and (for a server) whether clients must show a certificate. TLS 1.3 only:
 * both ends are ours, so no older version has to be spoken, and 1.3 leaves out the renegotiation
 * and the weak key exchanges that 1.2 would let a peer ask for.
 *
 * The usual turn of a caller, after every call whatever it returned:
 *   1. take every byte tlse_take gives (until it returns 0) and send it to the peer;
 *   2. when a call returned TLSE_WANT_INPUT, receive from the peer, tlse_feed the bytes, and
 *      call again. TLSE_WANT_OUTPUT means the outgoing buffer is full: take and send, then call
 *      again. When the peer closes the connection, the caller knows it: the engine is not told.
 *
 * Errors are negative TLSE_ERR_* codes; the session's reason text (tlse_reason) says what went
 * wrong in words a caller can trace, naming files, names and OpenSSL's own reason. An error is
 * final: every later call of that session returns the same code. A session that failed may still
 * have an alert to send: take it and send it, so the peer learns why.
 *
 * Threads: a session is used by one thread at a time (the caller serializes, e.g. under its
 * channel's lock); different sessions may be used at once on different threads. A config is
 * shared read-only by its sessions and may be used by any number of threads to make sessions;
 * what the sessions need of it lives until the last of them is freed, even after
 * tlse_config_free.
 *
 * Linux: over the system's OpenSSL 3, which only this library imports. It is to be loaded by
 * name at run time (as kvstore and journal are), so that a host without OpenSSL only lacks TLS.
 * Windows: over SChannel, which has TLS 1.3 from Windows 11 and Server 2022 on; an older system
 * refuses the config. The key must be PKCS#8 ("BEGIN PRIVATE KEY"); key file modes do not exist
 * there and are not checked. SChannel cannot be asked to start a KeyUpdate: tlse_key_update
 * fails with TLSE_ERR_PROTOCOL, and the KeyUpdate counts of tlse_info stay 0 (SChannel answers
 * the peer's updates itself).
 */
#ifndef RPCWIRE_PLATFORM_TLSENGINE_H
#define RPCWIRE_PLATFORM_TLSENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(TLSENGINE_BUILDING)
#define TLSENGINE_API __declspec(dllexport)
#else
#define TLSENGINE_API __declspec(dllimport)
#endif
#else
#define TLSENGINE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tlse_config tlse_config;
typedef struct tlse_session tlse_session;

/* The role of a config and of every session made from it. */
enum tlse_role { TLSE_CLIENT = 0, TLSE_SERVER = 1 };

/* Whether a server asks its clients for a certificate. */
enum tlse_verify {
  TLSE_VERIFY_NONE = 0,     /* never asks; the peer name stays empty */
  TLSE_VERIFY_OPTIONAL = 1, /* asks; a client without one is let in, one that shows a bad one not */
  TLSE_VERIFY_REQUIRED = 2  /* asks; a client without a valid certificate is refused */
};

/* Results. 0 and positive counts are success; everything else is below. */
enum tlse_result {
  TLSE_WANT_INPUT = -1,  /* would block: feed more ciphertext from the peer, then call again */
  TLSE_WANT_OUTPUT = -2, /* would block: the outgoing buffer is full; take, send, call again */
  TLSE_CLOSED = -3,      /* the peer ended the session in order (close_notify); nothing follows */

  TLSE_ERR_ARG = -10,          /* null pointer, bad role or verify value, call out of turn */
  TLSE_ERR_FILE = -11,         /* a CA, certificate or key file missing, unreadable, not PEM */
  TLSE_ERR_KEY_MISMATCH = -12, /* the key is not the key of the certificate */
  TLSE_ERR_KEY_MODE = -13,     /* the key file may be read by group or others */
  TLSE_ERR_NOT_TLS = -14,      /* the peer's first bytes are not a TLS record */
  TLSE_ERR_UNKNOWN_CA = -15,   /* a certificate does not chain to a trusted CA (either side's) */
  TLSE_ERR_NAME = -16,         /* the server's certificate shows neither the name nor the address */
  TLSE_ERR_EXPIRED = -17,      /* a certificate is expired or not yet valid */
  TLSE_ERR_NO_CERT = -18,      /* the server requires a client certificate and none was shown */
  TLSE_ERR_PROTOCOL = -19,     /* any other handshake or record failure, alert from the peer */
  TLSE_ERR_NOMEM = -20         /* out of memory */
};

/* Ciphertext each session buffers per direction: a whole TLS record and then some. */
#define TLSE_BUFFER_SIZE 32768

/* What a config is made from. Unused fields are null or 0. */
typedef struct tlse_options {
  int role;              /* TLSE_CLIENT or TLSE_SERVER */
  const char* ca_file;   /* PEM bundle of trusted CAs: required for a client, and for a server
                            whose verify_client is not TLSE_VERIFY_NONE */
  const char* cert_file; /* own certificate (PEM, may be followed by intermediates): required for
                            a server; a client shows it when the server asks */
  const char* key_file;  /* private key of cert_file (PEM, not encrypted), mode 0600 on POSIX;
                            required exactly when cert_file is given */
  int verify_client;     /* server only: a tlse_verify value */
} tlse_options;

/*
 * Makes a config: loads and checks every file now, so that a bad file fails here and not at the
 * first connection. The key file is refused when group or others may read it (POSIX), as ssh
 * refuses one, and when it does not match the certificate.
 * On success returns 0 and stores the config in *out. On failure returns a TLSE_ERR_* code, leaves
 * *out null and writes the reason (NUL-terminated, cut to reason_size) into `reason` when given.
 * Thread-safe.
 */
TLSENGINE_API int tlse_config_create(const tlse_options* options, tlse_config** out, char* reason,
                                     size_t reason_size);

/* Drops the caller's hold on a config; it goes once its last session is freed. Null is ignored. */
TLSENGINE_API void tlse_config_free(tlse_config* config);

/*
 * The validity period of the config's own certificate (its cert_file) as the certificate states
 * it, in seconds since 1970-01-01 UTC, into *not_before and *not_after. The engine reports the
 * dates and does not judge them: a config with an expired certificate is made (its peers refuse
 * it), so a caller that must not serve with one compares them with its clock.
 * Returns 0, or TLSE_ERR_ARG for a null pointer or a config without a certificate (both left as
 * they were). Thread-safe. An engine older than this call does not export it: a caller that needs
 * the dates treats its absence as dates it cannot check.
 */
TLSENGINE_API int tlse_config_cert_dates(const tlse_config* config, int64_t* not_before,
                                         int64_t* not_after);

/*
 * Makes a session of the config's role. A client gives `peer_name`, what the server's certificate
 * must show in its subject-alternative names: a DNS name ("localhost") or an IPv4/IPv6 address
 * ("127.0.0.1"), which is matched against the IP entries. A server passes null.
 * Returns 0 and stores the session in *out, or TLSE_ERR_ARG / TLSE_ERR_NOMEM with the reason in
 * `reason` as tlse_config_create does. Thread-safe for different sessions of one config.
 */
TLSENGINE_API int tlse_session_create(tlse_config* config, const char* peer_name,
                                      tlse_session** out, char* reason, size_t reason_size);

/* Frees a session (no close_notify: see tlse_close). Null is ignored. */
TLSENGINE_API void tlse_session_free(tlse_session* session);

/*
 * Hands ciphertext received from the peer to the session. Returns how many bytes it took (0 to
 * size: fewer when its buffer is full, the rest is fed again after a read or handshake call), or
 * the session's error code. The first bytes of the peer are checked for a TLS record, so a plain
 * peer fails here, at once, with TLSE_ERR_NOT_TLS.
 */
TLSENGINE_API int tlse_feed(tlse_session* session, const void* data, size_t size);

/*
 * Takes up to `capacity` bytes of ciphertext that the session wants sent to the peer. Returns the
 * count (0 when nothing waits). Works after an error too, so a final alert still leaves.
 */
TLSENGINE_API int tlse_take(tlse_session* session, void* buffer, size_t capacity);

/*
 * Runs the handshake as far as the fed bytes allow. Returns 0 once it is complete (again 0 on
 * every later call), TLSE_WANT_INPUT or TLSE_WANT_OUTPUT while under way, or an error: for a
 * client, the server's certificate is checked against ca_file and peer_name here
 * (TLSE_ERR_UNKNOWN_CA, TLSE_ERR_NAME, TLSE_ERR_EXPIRED); a server checks the client's certificate
 * here (TLSE_ERR_NO_CERT, ...). In TLS 1.3 the client's handshake completes before the server has
 * judged the client's certificate: a refusal reaches the client at its first tlse_read.
 */
TLSENGINE_API int tlse_handshake(tlse_session* session);

/*
 * Encrypts up to `size` bytes of plaintext into records. Returns the count taken (1 to size; fewer
 * when the outgoing buffer fills: take, send, write the rest), TLSE_WANT_OUTPUT when nothing could
 * be taken, TLSE_WANT_INPUT while the handshake needs input, or an error. Runs the handshake
 * first when it is not complete. size 0 returns 0.
 */
TLSENGINE_API int tlse_write(tlse_session* session, const void* data, size_t size);

/*
 * Decrypts plaintext into `buffer`. Returns the count (1 to capacity), TLSE_WANT_INPUT when no
 * whole record is buffered, TLSE_CLOSED after the peer's close_notify, or an error (an alert of
 * the peer, e.g. its refusal of our certificate, comes back here with its own code). Reading may
 * produce output (the answer to the peer's KeyUpdate): take it as after every call.
 */
TLSENGINE_API int tlse_read(tlse_session* session, void* buffer, size_t capacity);

/*
 * Starts a KeyUpdate: from its next record on, this side sends under a new key and asks the peer
 * to do the same. The KeyUpdate message is ready to take at return; while the outgoing buffer is
 * full or a partial write is under way, it follows with the next read or write. Returns 0, or an
 * error (TLSE_ERR_ARG before the handshake is complete or after tlse_close).
 */
TLSENGINE_API int tlse_key_update(tlse_session* session);

/*
 * Ends the session in order: puts a close_notify into the outgoing buffer (take and send it).
 * Returns 0, or the session's error. Later writes fail with TLSE_ERR_ARG.
 */
TLSENGINE_API int tlse_close(tlse_session* session);

/*
 * The verified name of the peer, NUL-terminated into `buffer` (cut to `size`). A client: the name
 * or address the server's certificate was matched against. A server: the client certificate's
 * subject common name, or its first subject-alternative name when it has no common name; empty
 * when the client showed none (TLSE_VERIFY_OPTIONAL) or none was asked for.
 * Returns the full length of the name (which may be more than size - 1), or TLSE_ERR_ARG before
 * the handshake is complete.
 */
TLSENGINE_API int tlse_peer_name(const tlse_session* session, char* buffer, size_t size);

/* What a session has done, for traces and tests. */
typedef struct tlse_info {
  int version; /* the protocol version in use, 0x0304 for TLS 1.3; 0 before the handshake */
  int key_updates_sent; /* KeyUpdate messages this side sent (its own and its answers) */
  int key_updates_recv; /* KeyUpdate messages the peer sent */
  char cipher[64];      /* the cipher suite's name, empty before the handshake */
} tlse_info;

/* Fills *info. Returns 0, or TLSE_ERR_ARG for a null pointer. */
TLSENGINE_API int tlse_session_info(const tlse_session* session, tlse_info* info);

/*
 * The reason of the session's error ("" when none): what failed, the file or name involved and
 * OpenSSL's own reason. Valid until the session is freed; owned by the session. Null for a null
 * session.
 */
TLSENGINE_API const char* tlse_reason(const tlse_session* session);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PLATFORM_TLSENGINE_H */
