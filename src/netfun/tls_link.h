// TlsLink, the TLS side of a channel that asked for it ("tls:" before its address): the engine
// library loaded by name, the material read from the settings, and the session of the current
// connection with its fixed ciphertext buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "loop/poller.h"
#include "netfun/locks.h"
#include "netfun/thread_annotations.h"
#include "tlsengine.h"

namespace rpcwire {

class SharedTlsConfig;

// The engine's functions, resolved once from the library loaded by name at the first TLS use.
struct TlsEngine {
  int (*config_create)(const tlse_options*, tlse_config**, char*, size_t);
  void (*config_free)(tlse_config*);
  int (*session_create)(tlse_config*, const char*, tlse_session**, char*, size_t);
  void (*session_free)(tlse_session*);
  int (*feed)(tlse_session*, const void*, size_t);
  int (*take)(tlse_session*, void*, size_t);
  int (*handshake)(tlse_session*);
  int (*write)(tlse_session*, const void*, size_t);
  int (*read)(tlse_session*, void*, size_t);
  int (*close)(tlse_session*);
  int (*session_info)(const tlse_session*, tlse_info*);
  const char* (*reason)(const tlse_session*);
  int (*peer_name)(const tlse_session*, char*, size_t);
  // Null with an engine older than the call (not needed for a channel; the proxy fails closed).
  int (*config_cert_dates)(const tlse_config*, int64_t*, int64_t*);
};

// The engine, or null when its library or one of its functions cannot be had. Loaded and
// resolved once, by the first thread that asks; any thread.
const TlsEngine* LoadTlsEngine();
// The file name the engine is loaded by.
const char* TlsEngineName();
// For tests: the engine is loaded by `name` (null: the usual one) at the next LoadTlsEngine, as if
// none had been loaded yet, and the cache of configs is emptied. A library loaded before stays
// loaded. No channel may be made meanwhile.
void SetTlsEngineNameForTesting(const char* name);

// A handshake that has not completed this long after the TCP connection ends it.
constexpr uint32_t kHandshakeBoundMs = 2000;
// The handshakes of accepted connections under way at once in the process, at most, shared out
// evenly over the I/O threads: beyond its share, a thread ends its oldest one still under way for
// the newcomer. A connection in handshake holds about 200 KiB beyond a plain peer's channel (the
// engine's session with its record and BIO buffers, the handshake's input and output buffers), so
// unproven peers hold about 200 MiB at most, whatever their number; and a thousand is far more
// than the handshakes good peers have under way at once, each of which takes a few milliseconds.
constexpr int kMaxHandshakes = 1024;
// A client whose handshake failed waits this long before it connects again, twice as long after
// each failure in a row, at most kBackoffMaxMs.
constexpr uint32_t kBackoffFirstMs = 100;
constexpr uint32_t kBackoffMaxMs = 3200;

// The session mutex is a leaf: held only around engine calls, never across a socket call or a
// wait, with no other lock taken under it. The input buffer belongs to the I/O thread, the output
// buffer to the thread that holds the send queue's writer's role (the I/O thread during the
// handshake, when no frame can be queued).
class TlsLink {
 public:
  // Bytes of ciphertext the output buffer holds: several records, so that one socket write of a
  // pass carries about 128 KiB of a large frame rather than a record or two.
  static constexpr int kOutSize = 4 * TLSE_BUFFER_SIZE;
  static constexpr int kInSize = TLSE_BUFFER_SIZE;
  // The output buffer until the handshake is complete: a handshake's flights are a few KiB, and
  // what the engine holds beyond it is taken once the socket has taken the rest. The data path's
  // buffers (kOutSize and the gathering) come only with a completed handshake (GrowForData), so a
  // peer that has proved nothing does not hold them.
  static constexpr int kHandshakeOutSize = kInSize;

  // The link of a new channel to or on `ip` (dotted, without the prefix), with its material from
  // section "tls" of the settings: a client needs `ca` (and `cert` with `key` when the listener
  // asks for one; `name` is what the listener's certificate must show, the address by default),
  // a listening channel needs `cert` and `key` (with `ca`, it requires client certificates that
  // chain to it). Its config is shared with the other channels of the same material whose files
  // are unchanged since (tls_configs.h). Null, after a level-1 trace naming what is missing or
  // unusable.
  static TlsLink* Make(bool client, const char* ip);
  // The link of a channel that a listener of its own (the proxy's) accepted: its sessions are
  // made from `config`, which the listener owns and keeps until the channel is gone. Null when
  // its buffers cannot be had.
  static TlsLink* ForAccepted(const TlsEngine* engine, tlse_config* config);
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  bool client() const { return client_; }

  // ---- The I/O thread's, per connection.
  // A new session for a new connection (the old one goes): false, with the reason in `why`.
  bool NewSession(uint32_t now_ms, std::string* why);
  // A new connection accepted by a listener (the old session goes), whose session and buffers
  // are made only with the peer's first bytes (Prepare): a connection that sends nothing costs
  // neither until the handshake bound ends it.
  void AwaitPeer(uint32_t now_ms);
  // The buffers (if not yet had) and the session of the connection under way: false, with the
  // reason in `why`.
  bool Prepare(std::string* why);
  // The connection under way has its session.
  bool prepared() const { return prepared_; }
  // The handshake is complete: the output buffer grows to kOutSize and the gathering buffer is
  // made, once for the link's life, keeping what the output buffer holds. False when they cannot
  // be had (the connection is to end).
  bool GrowForData();
  // The session ended (the handshake failed or the connection is lost).
  void EndSession();
  bool handshaking() const { return handshaking_; }
  void set_handshaking(bool on) { handshaking_ = on; }
  uint32_t connected_at() const { return connected_at_; }
  // The back-off of a client: false while it is to wait before connecting again.
  bool MayConnect(uint32_t now_ms) const;
  // A client's handshake failed: the next connection waits.
  void Failed(uint32_t now_ms);
  // The connection proved itself (the peer's first bytes were opened): the back-off starts anew.
  // A client refused by the listener after its own handshake completed learns it at its first
  // read, before any byte is opened: that counts as a failed handshake.
  void Proved() {
    proved_ = true;
    backoff_ms_ = 0;
  }
  bool proved() const { return proved_; }

  // ---- Engine calls, each under the session mutex.
  int Feed(const void* data, size_t size) EXCLUDES(session_mu_);
  int Handshake() EXCLUDES(session_mu_);
  int Read(void* buffer, size_t capacity) EXCLUDES(session_mu_);
  // KeyUpdate messages the peer sent in this session.
  int KeyUpdatesReceived() EXCLUDES(session_mu_);
  // The session's reason text, copied.
  std::string Reason() EXCLUDES(session_mu_);
  // The peer's verified name once the handshake is complete: for a listener the client
  // certificate's subject name, "" when the client showed none.
  std::string PeerName() EXCLUDES(session_mu_);

  // ---- The input buffer (I/O thread): ciphertext received and not yet fed.
  uint8_t* in() { return in_; }
  int in_used = 0;
  // Feeds what the input buffer holds; the bytes the engine took leave it. The engine's result
  // when it failed, else 0.
  int FeedHeld();
  int key_updates_seen = 0;  // KeyUpdates of the peer already answered for

  // ---- The output buffer (writer's role; the I/O thread during the handshake).
  // Takes every byte the engine wants sent into the output buffer: false when it all fit, true
  // when the buffer filled up and the engine may hold more.
  bool TakeAll() EXCLUDES(session_mu_);
  // Seals as much of the chunks (in order) as the output buffer has room for: the plaintext bytes
  // taken, or the engine's error. Small chunks share records: they are gathered into a record's
  // worth of plaintext and sealed in one write, so a pass of many small frames costs a few records
  // and not one each; a chunk of a whole record or more is sealed from where it lies. Ciphertext
  // the engine made meanwhile (a KeyUpdate answer) is taken first, so bytes leave in the order the
  // engine made them.
  long Seal(const loop::Chunk* chunks, int count) EXCLUDES(session_mu_);
  // Records written by Seal in this session, for tests of how frames share them.
  long RecordsSealed() const { return records_sealed_; }
  // Writes what the output buffer holds to `sock` without blocking: the bytes taken, or
  // loop::kWouldBlock / loop::kLost.
  long SendOut(int sock);
  // Plaintext bytes sealed by Seal whose ciphertext the socket has taken whole since the last
  // call.
  long PlainDone();
  bool OutEmpty() const { return out_sent_ == out_len_; }
  // Empties the output buffer (its bytes all went, or the connection is gone).
  void ResetOut();
  // Ends the session in order when our own stop ends a connection that still carries records:
  // the rest of a record under way, then a close_notify, each only if the socket takes it at
  // once. Never waits. False when the session cannot end in order (no session, a handshake
  // under way, ciphertext dropped unsent, or the socket full or gone). Only by a thread that
  // holds the writer's role or knows no thread does.
  bool CloseNotify(int sock) EXCLUDES(session_mu_);

 private:
  TlsLink() = default;
  // The link's handshake buffers, if it has none yet; false when they cannot be had.
  bool AllocBuffers();
  // What every new connection starts from, without a session.
  void Begin(uint32_t now_ms);
  // The ciphertext end and the plaintext sealed up to there, within the output buffer.
  struct Mark {
    int cipher_end;
    long plain_end;
  };
  static constexpr int kMaxMarks = 128;
  // The most plaintext one record carries; each engine write of Seal is at most that, so that
  // its ciphertext (one record, and a KeyUpdate that may follow it) fits in kRecordRoom.
  static constexpr size_t kRecordPlain = 16384;
  static constexpr int kRecordRoom = static_cast<int>(kRecordPlain) + 512;
  bool TakeAllLocked() REQUIRES(session_mu_);
  // One engine write of `size` bytes at `data` (at most a record's worth when gathered): the bytes
  // it took (0 when the output buffer has no room), or the engine's error.
  long SealSome(const uint8_t* data, size_t size) REQUIRES(session_mu_);
  // Seals the `*gathered` bytes gathered (adding what the engine took to *sealed) and empties the
  // gathering: false when the engine took less (the rest is offered again by the caller's next
  // pass, from the frames themselves) or failed (*error).
  bool SealGathered(size_t* gathered, long* sealed, long* error) REQUIRES(session_mu_);

  const TlsEngine* engine_ = nullptr;
  tlse_config* config_ = nullptr;
  SharedTlsConfig* shared_ = nullptr;  // the hold on config_ (Make); null for ForAccepted
  std::string name_;                   // what the listener's certificate must show (client)
  bool client_ = true;

  Mutex session_mu_;
  tlse_session* session_ GUARDED_BY(session_mu_) = nullptr;

  uint8_t* in_ = nullptr;
  uint8_t* out_ = nullptr;
  uint8_t* gather_ = nullptr;  // kRecordPlain bytes: small chunks gathered into one record
  int out_size_ = 0;           // kHandshakeOutSize, then kOutSize once the handshake is complete
  long records_sealed_ = 0;
  int out_len_ = 0;
  int out_sent_ = 0;
  Mark marks_[kMaxMarks];
  int mark_count_ = 0;
  int marks_done_ = 0;
  long plain_sealed_ = 0;    // plaintext sealed into the output buffer
  long plain_reported_ = 0;  // of that, what PlainDone has reported
  // Ciphertext was dropped before the socket took it all: the peer's stream is cut in a record,
  // and nothing more of this session may follow it.
  bool cut_ = false;

  bool handshaking_ = false;
  bool prepared_ = false;
  bool proved_ = false;
  uint32_t connected_at_ = 0;
  uint32_t backoff_ms_ = 0;  // 0: no failure in a row
  uint32_t retry_at_ = 0;
};

}  // namespace rpcwire
