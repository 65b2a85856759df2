// The TLS side of a channel: the engine loaded by name, the material from the settings, and the
// engine calls of a connection's session under its mutex.
#include "netfun/tls_link.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kvstore.h"
#include "netfun/frame.h"
#include "netfun/tls_configs.h"
#include "osbase.h"
#include "trace/trace.h"

namespace rpcwire {

namespace {

// Gives a channel its TLS link and drives the engine session behind it through memory buffers.
// Ciphertext received goes in by Feed or FeedHeld, Handshake and Read move the session on, and
// what the engine wants sent is taken into out_ and written by SendOut. Each connection starts in
// Begin, through NewSession or AwaitPeer; an awaited one gets its session later, in Prepare.
// GrowForData must succeed before Seal accepts frames. Seal leaves marks pairing ciphertext
// offsets with plaintext totals, and PlainDone reads them to tell how much plaintext the socket
// has taken whole.
constexpr const char* kSource = "netfun";
constexpr const char* kSection = "tls";
#if defined(_WIN32)
constexpr const char* kEngineLibrary = "tlsengine.dll";
constexpr const char* kConfigLibrary = "kvstore.dll";
#else
constexpr const char* kEngineLibrary = "libtlsengine.so";
constexpr const char* kConfigLibrary = "libkvstore.so";
#endif

// A symbol not found leaves null in *out, so an optional function can be tested by its pointer.
template <typename Fn>
bool Resolve(int64_t library, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(sys_GetProcAddress(library, name));
  return *out != nullptr;
}

// fns may be used only while ok is true: a load that failed halfway leaves it partly filled. name
// is a borrowed pointer, so a string set for a test has to outlive its use here.
struct EngineState {
  Mutex mu;
  bool tried GUARDED_BY(mu) = false;
  bool ok GUARDED_BY(mu) = false;
  const char* name GUARDED_BY(mu) = kEngineLibrary;
  TlsEngine fns GUARDED_BY(mu) = {};
};

EngineState& Engine() {
  // Never destroyed: a channel may be released while the process exits.
  static EngineState* state = new EngineState();
  return *state;
}

bool LoadInto(const char* name, TlsEngine* e) {
  const int64_t lib = sys_LoadLibrary(name);
  if (lib == OSBASE_NO_HANDLE) return false;
  // Kept loaded for the process's life: sessions and configs of any channel may use it.
  const bool ok =
      Resolve(lib, "tlse_config_create", &e->config_create) &&
      Resolve(lib, "tlse_config_free", &e->config_free) &&
      Resolve(lib, "tlse_session_create", &e->session_create) &&
      Resolve(lib, "tlse_session_free", &e->session_free) && Resolve(lib, "tlse_feed", &e->feed) &&
      Resolve(lib, "tlse_take", &e->take) && Resolve(lib, "tlse_handshake", &e->handshake) &&
      Resolve(lib, "tlse_write", &e->write) && Resolve(lib, "tlse_read", &e->read) &&
      Resolve(lib, "tlse_close", &e->close) &&
      Resolve(lib, "tlse_session_info", &e->session_info) &&
      Resolve(lib, "tlse_reason", &e->reason) && Resolve(lib, "tlse_peer_name", &e->peer_name);
  if (!ok) {
    sys_FreeLibrary(lib);
    return false;
  }
  // An engine without this function still loads, so users of config_cert_dates must test it for
  // null.
  if (!Resolve(lib, "tlse_config_cert_dates", &e->config_cert_dates)) e->config_cert_dates = nullptr;
  return true;
}

// The settings library, loaded once for the channels (the proxy loads its own at its start).
kvstore_get_sys_cfg_fn SettingsReader() {
  // The static runs the lambda once, even with several threads arriving together. A failure is
  // kept as well: null is then the answer until the process ends.
  static const kvstore_get_sys_cfg_fn reader = [] {
    const int64_t lib = sys_LoadLibrary(kConfigLibrary);
    kvstore_get_sys_cfg_fn fn = nullptr;
    if (lib != OSBASE_NO_HANDLE && !Resolve(lib, "get_sys_cfg", &fn)) fn = nullptr;
    return fn;
  }();
  return reader;
}

// A setting that is absent and one that is empty both come back as "", so callers need test only
// empty().
std::string Setting(kvstore_get_sys_cfg_fn get, const char* key) {
  const char* v = get(kSection, key);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

const TlsEngine* LoadTlsEngine() {
  EngineState& s = Engine();
  MutexLock lk(s.mu);
  if (!s.tried) {
    // Set before the outcome is known, so a failed load is not tried again and its trace is
    // written once, not for each channel.
    s.tried = true;
    s.ok = LoadInto(s.name, &s.fns);
    if (!s.ok) {
      write_trace(TRACE_ERROR, kSource, 0, "LoadTlsEngine",
                  "the TLS engine %s cannot be loaded: TLS channels are refused.", s.name);
    }
  }
  // The table is read after the mutex is released. That holds because the state is never destroyed
  // and the table is rewritten only by a reload after SetTlsEngineNameForTesting.
  return s.ok ? &s.fns : nullptr;
}

const char* TlsEngineName() {
  EngineState& s = Engine();
  MutexLock lk(s.mu);
  return s.name;
}

void SetTlsEngineNameForTesting(const char* name) {
  // Configs of the engine loaded before are not to be found for the next one.
  DropTlsConfigs();
  EngineState& s = Engine();
  MutexLock lk(s.mu);
  s.name = name != nullptr ? name : kEngineLibrary;
  s.tried = false;
  s.ok = false;
}

TlsLink* TlsLink::Make(bool client, const char* ip) {
  const char* role = client ? "client" : "listening";
  const TlsEngine* engine = LoadTlsEngine();
  if (engine == nullptr) {
    write_trace(TRACE_ERROR, kSource, 0, "create_rpcwire",
                "TLS %s channel on %s not made: the TLS engine %s cannot be loaded.", role, ip,
                TlsEngineName());
    return nullptr;
  }
  const kvstore_get_sys_cfg_fn get = SettingsReader();
  if (get == nullptr) {
    write_trace(TRACE_ERROR, kSource, 0, "create_rpcwire",
                "TLS %s channel on %s not made: the settings library %s cannot be loaded.", role,
                ip, kConfigLibrary);
    return nullptr;
  }
  const std::string cert = Setting(get, "cert");
  const std::string key = Setting(get, "key");
  const std::string ca = Setting(get, "ca");
  const std::string name = Setting(get, "name");
  // Later checks overwrite earlier ones, so one setting is named even when several are missing: a
  // listener with neither cert nor key is told "key". The last two checks apply to both roles,
  // since a certificate and its key are useful only as a pair.
  const char* missing = nullptr;
  if (client && ca.empty()) missing = "ca";
  if (!client && cert.empty()) missing = "cert";
  if (!client && key.empty()) missing = "key";
  if (!cert.empty() && key.empty()) missing = "key";
  if (cert.empty() && !key.empty()) missing = "cert";
  if (missing != nullptr) {
    write_trace(TRACE_ERROR, kSource, 0, "create_rpcwire",
                "TLS %s channel on %s not made: setting %s of section tls is missing.", role, ip,
                missing);
    return nullptr;
  }
  tlse_options o{};
  o.role = client ? TLSE_CLIENT : TLSE_SERVER;
  // The options point into the local strings above, which live only until Make returns. Null
  // stands for a setting not given.
  o.ca_file = ca.empty() ? nullptr : ca.c_str();
  o.cert_file = cert.empty() ? nullptr : cert.c_str();
  o.key_file = key.empty() ? nullptr : key.c_str();
  // A listener given a CA admits only the clients whose certificates chain to it.
  o.verify_client = !client && !ca.empty() ? TLSE_VERIFY_REQUIRED : TLSE_VERIFY_NONE;
  char reason[512] = "";
  SharedTlsConfig* shared = AcquireTlsConfig(engine, o, reason, sizeof reason);
  if (shared == nullptr) {
    write_trace(TRACE_ERROR, kSource, 0, "create_rpcwire", "TLS %s channel on %s not made: %s",
                role, ip, reason);
    return nullptr;
  }
  TlsLink* link = new (std::nothrow) TlsLink();
  if (link == nullptr || !link->AllocBuffers()) {
    write_trace(TRACE_ERROR, kSource, 0, "create_rpcwire",
                "TLS %s channel on %s not made: no memory for its buffers.", role, ip);
    // The link has not been given the shared config yet, so its destructor will not drop the hold,
    // and that is done by hand. The link may be null here, which delete accepts.
    delete link;
    shared->Unref();
    return nullptr;
  }
  link->engine_ = engine;
  link->config_ = shared->get();
  link->shared_ = shared;
  link->client_ = client;
  try {
    link->name_ = name.empty() ? std::string(ip) : name;
  } catch (const std::bad_alloc&) {
    // shared_ is set by now, so the destructor drops the hold; another Unref here would release it
    // twice.
    delete link;
    return nullptr;
  }
  return link;
}

TlsLink* TlsLink::ForAccepted(const TlsEngine* engine, tlse_config* config) {
  // No buffers yet: the peer has proved nothing, and they come with its first bytes (Prepare).
  TlsLink* link = new (std::nothrow) TlsLink();
  if (link == nullptr) return nullptr;
  link->engine_ = engine;
  link->config_ = config;
  link->client_ = false;
  return link;
}

// Both buffers are had or neither, so in_ alone tells whether they exist. They stay with the link
// and serve its later connections.
bool TlsLink::AllocBuffers() {
  if (in_ != nullptr) return true;
  uint8_t* in = static_cast<uint8_t*>(std::malloc(kInSize));
  uint8_t* out = static_cast<uint8_t*>(std::malloc(kHandshakeOutSize));
  if (in == nullptr || out == nullptr) {
    std::free(in);
    std::free(out);
    return false;
  }
  in_ = in;
  out_ = out;
  out_size_ = kHandshakeOutSize;
  return true;
}

// Both new buffers are had before anything is replaced, so on failure the old output buffer is
// still intact. The growth lasts: a later connection on this link does its handshake with the
// large buffer.
bool TlsLink::GrowForData() {
  if (gather_ != nullptr) return true;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(kOutSize));
  uint8_t* gather = static_cast<uint8_t*>(std::malloc(kRecordPlain));
  if (out == nullptr || gather == nullptr) {
    std::free(out);
    std::free(gather);
    return false;
  }
  // What waits to be sent stays where it was, so the offsets of its marks hold.
  if (out_len_ > 0) std::memcpy(out, out_, static_cast<size_t>(out_len_));
  std::free(out_);
  out_ = out;
  out_size_ = kOutSize;
  gather_ = gather;
  return true;
}

TlsLink::~TlsLink() {
  EndSession();
  // After the session, which may need the config to its end.
  if (shared_ != nullptr) shared_->Unref();
  std::free(in_);
  std::free(out_);
  std::free(gather_);
}

bool TlsLink::NewSession(uint32_t now_ms, std::string* why) {
  Begin(now_ms);
  return Prepare(why);
}

void TlsLink::AwaitPeer(uint32_t now_ms) {
  Begin(now_ms);
}

void TlsLink::Begin(uint32_t now_ms) {
  // Must come first, as it clears handshaking_, which is set again below.
  EndSession();
  in_used = 0;
  key_updates_seen = 0;
  // ResetOut sets cut_ when the old connection left ciphertext unsent, so cut_ can be cleared only
  // after it.
  ResetOut();
  cut_ = false;
  handshaking_ = true;
  proved_ = false;
  connected_at_ = now_ms;
}

// Call it once after each Begin: session_ is overwritten without freeing what it held.
bool TlsLink::Prepare(std::string* why) {
  if (!AllocBuffers()) {
    *why = "no memory for its buffers";
    return false;
  }
  char reason[512] = "";
  tlse_session* s = nullptr;
  // Only a client passes a name to check the peer against; a listener passes null.
  const int rc = engine_->session_create(config_, client_ ? name_.c_str() : nullptr, &s, reason,
                                         sizeof reason);
  if (rc != 0) {
    *why = reason;
    return false;
  }
  {
    MutexLock lk(session_mu_);
    session_ = s;
  }
  prepared_ = true;
  return true;
}

// The pointer is taken out under the mutex and freed after it. An engine call on another thread
// has therefore either finished or finds null, never a freed session. A second call does nothing
// more.
void TlsLink::EndSession() {
  tlse_session* s;
  {
    MutexLock lk(session_mu_);
    s = session_;
    session_ = nullptr;
  }
  if (s != nullptr) engine_->session_free(s);
  handshaking_ = false;
  prepared_ = false;
}

bool TlsLink::MayConnect(uint32_t now_ms) const {
  // The signed difference keeps the order right when the millisecond clock wraps: with retry_at_
  // at 50 just past the wrap and now_ms at 0xFFFFFFF0, it is -66, so the client still waits.
  return backoff_ms_ == 0 || static_cast<int32_t>(now_ms - retry_at_) >= 0;
}

void TlsLink::Failed(uint32_t now_ms) {
  if (!client_) return;
  // Failures in a row give 100, 200, 400, 800, 1600 and then 3200 ms for every further one, until
  // Proved sets the back-off to 0.
  backoff_ms_ = backoff_ms_ == 0
                    ? kBackoffFirstMs
                    : (backoff_ms_ * 2 > kBackoffMaxMs ? kBackoffMaxMs : backoff_ms_ * 2);
  retry_at_ = now_ms + backoff_ms_;
}

// Without a session, this, Handshake and Read return TLSE_ERR_ARG and leave the engine alone.
int TlsLink::Feed(const void* data, size_t size) {
  MutexLock lk(session_mu_);
  return session_ != nullptr ? engine_->feed(session_, data, size) : TLSE_ERR_ARG;
}

int TlsLink::Handshake() {
  MutexLock lk(session_mu_);
  return session_ != nullptr ? engine_->handshake(session_) : TLSE_ERR_ARG;
}

int TlsLink::Read(void* buffer, size_t capacity) {
  MutexLock lk(session_mu_);
  return session_ != nullptr ? engine_->read(session_, buffer, capacity) : TLSE_ERR_ARG;
}

// A running total for the session, to be compared with key_updates_seen. It is 0 without a session
// or when the engine gives no information.
int TlsLink::KeyUpdatesReceived() {
  tlse_info info;
  MutexLock lk(session_mu_);
  if (session_ == nullptr || engine_->session_info(session_, &info) != 0) return 0;
  return info.key_updates_recv;
}

std::string TlsLink::Reason() {
  MutexLock lk(session_mu_);
  const char* r = session_ != nullptr ? engine_->reason(session_) : nullptr;
  // The copy is made while the mutex is still held, so the session cannot be freed under the text.
  return r != nullptr && r[0] != '\0' ? std::string(r) : std::string("no reason given");
}

std::string TlsLink::PeerName() {
  char name[256] = "";
  MutexLock lk(session_mu_);
  if (session_ == nullptr || engine_->peer_name(session_, name, sizeof name) < 0) return "";
  return name;
}

int TlsLink::FeedHeld() {
  if (in_used == 0) return 0;
  const int k = Feed(in_, static_cast<size_t>(in_used));
  if (k < 0) return k;
  if (k > 0) {
    // The engine may take only part. With 1000 bytes held and 600 taken, the last 400 move to the
    // front and in_used becomes 400. If it takes nothing, all stays for the next call, so a result
    // of 0 does not mean the buffer is empty.
    if (k < in_used) mem_forward(in_ + k, in_used - k, k);
    in_used -= k;
  }
  return 0;
}

bool TlsLink::TakeAll() {
  MutexLock lk(session_mu_);
  return TakeAllLocked();
}

bool TlsLink::TakeAllLocked() {
  if (session_ == nullptr) return false;
  // Room is counted from out_len_, not out_sent_: bytes already sent free no space until ResetOut.
  // A buffer full on entry returns true without asking the engine.
  while (out_len_ < out_size_) {
    const int n =
        engine_->take(session_, out_ + out_len_, static_cast<size_t>(out_size_ - out_len_));
    if (n <= 0) return false;
    out_len_ += n;
  }
  return true;
}

long TlsLink::SealSome(const uint8_t* data, size_t size) {
  // Only while a whole record fits behind what waits: all a write seals is then in the output
  // buffer when it returns, and each mark is exact.
  if (out_size_ - out_len_ < kRecordRoom || mark_count_ == kMaxMarks) return 0;
  const int k = engine_->write(session_, data, size < kRecordPlain ? size : kRecordPlain);
  // No room in the engine is not an error: 0 makes the caller stop and offer the same bytes again
  // later.
  if (k == TLSE_WANT_OUTPUT || k == 0) return 0;
  if (k < 0) return k;
  // The record has to be in out_ before the mark is made, since the mark stores out_len_ as the
  // record's end.
  TakeAllLocked();
  plain_sealed_ += k;
  marks_[mark_count_++] = Mark{out_len_, plain_sealed_};
  ++records_sealed_;
  return k;
}

bool TlsLink::SealGathered(size_t* gathered, long* sealed, long* error) {
  const long k = SealSome(gather_, *gathered);
  if (k < 0) *error = k;
  if (k > 0) *sealed += k;
  const bool all = k == static_cast<long>(*gathered);
  *gathered = 0;
  return all;
}

long TlsLink::Seal(const loop::Chunk* chunks, int count) {
  MutexLock lk(session_mu_);
  // No gathering buffer: the handshake has not completed, and no frame may be sealed yet.
  if (session_ == nullptr || gather_ == nullptr) return TLSE_ERR_ARG;
  TakeAllLocked();
  long sealed = 0;
  size_t gathered = 0;
  long error = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* at = chunks[i].data;
    size_t left = chunks[i].size;
    while (left > 0) {
      // Only with nothing gathered, or these bytes would overtake the gathered ones. If the engine
      // takes all offered, chunks of 100 and 40000 bytes make three records: 100 + 16284 gathered,
      // 16384 sealed in place, and the last 7332 gathered and sealed after the loop.
      if (gathered == 0 && left >= kRecordPlain) {
        // Whole records straight from the frame.
        const long k = SealSome(at, left);
        // An engine error takes the place of the count, even if earlier records of this call were
        // sealed.
        if (k < 0) return k;
        if (k == 0) return sealed;
        at += k;
        left -= static_cast<size_t>(k);
        sealed += k;
        continue;
      }
      const size_t take = left < kRecordPlain - gathered ? left : kRecordPlain - gathered;
      std::memcpy(gather_ + gathered, at, take);
      gathered += take;
      at += take;
      left -= take;
      if (gathered == kRecordPlain && !SealGathered(&gathered, &sealed, &error))
        return error < 0 ? error : sealed;
    }
  }
  if (gathered > 0 && !SealGathered(&gathered, &sealed, &error) && error < 0) return error;
  return sealed;
}

long TlsLink::SendOut(int sock) {
  if (out_sent_ == out_len_) return 0;
  const loop::Chunk chunk{out_ + out_sent_, static_cast<size_t>(out_len_ - out_sent_)};
  const long n = loop::WriteSome(sock, &chunk, 1);
  // A negative result leaves out_sent_ alone, so the next call resumes at the same byte.
  if (n > 0) out_sent_ += static_cast<int>(n);
  return n;
}

long TlsLink::PlainDone() {
  long upto = plain_reported_;
  // A record counts only when its last ciphertext byte is sent. With marks {500, 400} and {900,
  // 750}, out_sent_ at 600 reports 400; once it reaches 900 the next call reports the other 350.
  while (marks_done_ < mark_count_ && marks_[marks_done_].cipher_end <= out_sent_) {
    upto = marks_[marks_done_].plain_end;
    ++marks_done_;
  }
  const long done = upto - plain_reported_;
  plain_reported_ = upto;
  return done;
}

// Call PlainDone first if its count matters: the marks and both plaintext totals are lost here.
// cut_ then stays set until the next Begin.
void TlsLink::ResetOut() {
  if (out_sent_ != out_len_) cut_ = true;
  out_len_ = 0;
  out_sent_ = 0;
  mark_count_ = 0;
  marks_done_ = 0;
  plain_sealed_ = 0;
  plain_reported_ = 0;
}

}  // namespace rpcwire

namespace rpcwire {

bool TlsLink::CloseNotify(int sock) {
  if (handshaking_ || cut_ || sock < 0) return false;
  // A record the socket took only in part is finished first: the alert must follow whole records.
  if (!OutEmpty() && (SendOut(sock) <= 0 || !OutEmpty())) return false;
  // Everything has been sent, so this makes room for the alert without setting cut_.
  ResetOut();
  {
    MutexLock lk(session_mu_);
    if (session_ == nullptr || engine_->close(session_) != 0) return false;
    TakeAllLocked();
  }
  const long n = SendOut(sock);
  // An empty buffer alone proves nothing, as it is also empty when the engine produced no alert; n
  // > 0 shows that bytes really went.
  return n > 0 && OutEmpty();
}

}  // namespace rpcwire
