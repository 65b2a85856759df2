// TLS sessions over OpenSSL 3: one SSL per session, joined to the caller by a BIO pair of fixed
// size, so that after the handshake no record needs memory of its own.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "tlsengine_os.h"

namespace tlse {

struct OsConfig {
  SSL_CTX* ctx = nullptr;
  int role = TLSE_CLIENT;
  // The own certificate's validity (Unix seconds), read once when the config is made.
  bool own_cert = false;
  int64_t own_not_before = 0;
  int64_t own_not_after = 0;
};

struct OsSession {
  SSL* ssl = nullptr;
  BIO* net = nullptr;  // the caller's end of the pair; the SSL owns the other end
  int role = TLSE_CLIENT;
  bool done = false;  // the handshake completed
  int updates_sent = 0;
  int updates_recv = 0;
  bool update_wanted = false;  // tlse_key_update was called and OpenSSL has not taken it yet
  int alert_recv = -1;         // the description of the last alert the peer sent
  char wanted[256] = "";       // client: the name or address the server must show
  char peer[256] = "";         // the verified peer name, set when the handshake completes
  // The certificate that failed verification, for the reason: its subject and validity.
  char bad_subject[256] = "";
  char bad_dates[96] = "";
};

namespace {

// One SSL_write or SSL_read takes an int count.
constexpr size_t kMaxChunk = 1u << 30;

// A private key must not ask for a passphrase on the terminal of a service: an encrypted key fails.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

// OpenSSL's text for its oldest queued error of this thread ("certificate verify failed").
void OpenSslReason(char* buffer, size_t size) {
  const unsigned long e = ERR_peek_error();
  const char* text = e == 0 ? nullptr : ERR_reason_error_string(e);
  if (text != nullptr) {
    std::snprintf(buffer, size, "%s", text);
  } else if (e != 0) {
    ERR_error_string_n(e, buffer, size);
  } else {
    std::snprintf(buffer, size, "no reason given by OpenSSL");
  }
}

void FormatTime(const ASN1_TIME* t, char* buffer, size_t size) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    std::snprintf(buffer, size, "?");
    return;
  }
  std::strftime(buffer, size, "%Y-%m-%d %H:%M:%S UTC", &tm);
}

// Days from 1970-01-01 to a date of the Gregorian calendar (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A certificate time in Unix seconds; false when OpenSSL cannot read it.
bool UnixTime(const ASN1_TIME* t, int64_t* out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = DaysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
         tm.tm_min * 60 + tm.tm_sec;
  return true;
}

// The own certificate's validity into the config; false when its dates cannot be read.
bool ReadOwnDates(SSL_CTX* ctx, OsConfig* c) {
  X509* own = SSL_CTX_get0_certificate(ctx);
  c->own_cert = own != nullptr && UnixTime(X509_get0_notBefore(own), &c->own_not_before) &&
                UnixTime(X509_get0_notAfter(own), &c->own_not_after);
  return c->own_cert;
}

// Keeps which certificate failed, so the reason can name it (the verify result alone cannot).
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* s = ssl == nullptr ? nullptr : static_cast<OsSession*>(SSL_get_app_data(ssl));
  // The subject is the peer's own certificate's, whichever of its chain failed; the dates are
  // those of the one that failed.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (s != nullptr && leaf != nullptr && cert != nullptr && s->bad_subject[0] == '\0') {
    X509_NAME_oneline(X509_get_subject_name(leaf), s->bad_subject, sizeof s->bad_subject);
    char from[40];
    char until[40];
    FormatTime(X509_get0_notBefore(cert), from, sizeof from);
    FormatTime(X509_get0_notAfter(cert), until, sizeof until);
    std::snprintf(s->bad_dates, sizeof s->bad_dates, "valid %s to %s", from, until);
  }
  return 0;
}

// Counts KeyUpdate messages each way, for tlse_session_info, and keeps the alert the peer sent,
// so that a refusal of our certificate is told as one.
void MessageCallback(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                     void* arg) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  auto* s = static_cast<OsSession*>(arg);
  if (content_type == SSL3_RT_ALERT && !write_p && len >= 2) {
    s->alert_recv = bytes[1];  // after the level
    return;
  }
  if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (bytes[0] != SSL3_MT_KEY_UPDATE) return;
  (write_p ? s->updates_sent : s->updates_recv)++;
}

// The protocol's name of an alert by which a peer refuses the certificate it was shown; null for
// any other alert.
const char* CertificateAlertName(int description) {
  switch (description) {
    case SSL3_AD_BAD_CERTIFICATE:
      return "bad_certificate";
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
      return "unsupported_certificate";
    case SSL3_AD_CERTIFICATE_REVOKED:
      return "certificate_revoked";
    case SSL3_AD_CERTIFICATE_EXPIRED:
      return "certificate_expired";
    case SSL3_AD_CERTIFICATE_UNKNOWN:
      return "certificate_unknown";
    case TLS1_AD_UNKNOWN_CA:
      return "unknown_ca";
    default:
      return nullptr;
  }
}

bool Readable(const char* what, const char* path, FILE** out, Reason& reason) {
  *out = std::fopen(path, "r");
  if (*out == nullptr) {
    reason.Set("%s %s: %s", what, path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fileno(*out), &st) != 0 || S_ISDIR(st.st_mode)) {
    reason.Set("%s %s: %s", what, path,
               S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(errno));
    std::fclose(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

int LoadCa(SSL_CTX* ctx, const char* path, bool server, Reason& reason) {
  FILE* f = nullptr;
  if (!Readable("CA file", path, &f, reason)) return TLSE_ERR_FILE;
  std::fclose(f);
  if (SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1) {
    char why[160];
    OpenSslReason(why, sizeof why);
    reason.Set("CA file %s holds no PEM certificate (%s)", path, why);
    return TLSE_ERR_FILE;
  }
  if (server) {
    // The CA names a client is told, so that it picks a certificate these CAs signed.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path);
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
  }
  return 0;
}

int LoadCertificate(SSL_CTX* ctx, const char* path, Reason& reason) {
  FILE* f = nullptr;
  if (!Readable("certificate file", path, &f, reason)) return TLSE_ERR_FILE;
  std::fclose(f);
  if (SSL_CTX_use_certificate_chain_file(ctx, path) != 1) {
    char why[160];
    OpenSslReason(why, sizeof why);
    reason.Set("certificate file %s holds no usable PEM certificate (%s)", path, why);
    return TLSE_ERR_FILE;
  }
  return 0;
}

// The mode is checked on the opened file, so the file judged is the file read.
int LoadKey(SSL_CTX* ctx, const char* path, const char* cert_path, Reason& reason) {
  FILE* f = nullptr;
  if (!Readable("key file", path, &f, reason)) return TLSE_ERR_FILE;
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fclose(f);
    reason.Set("key file %s has mode %04o: group or others may read it (chmod 600 it)", path,
               static_cast<unsigned>(st.st_mode & 07777));
    return TLSE_ERR_KEY_MODE;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, NoPassphrase, nullptr);
  std::fclose(f);
  if (key == nullptr) {
    char why[160];
    OpenSslReason(why, sizeof why);
    reason.Set("key file %s holds no unencrypted PEM private key (%s)", path, why);
    return TLSE_ERR_FILE;
  }
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr || X509_check_private_key(cert, key) != 1) {
    EVP_PKEY_free(key);
    reason.Set("key file %s is not the key of certificate %s", path, cert_path);
    return TLSE_ERR_KEY_MISMATCH;
  }
  const int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1) {
    char why[160];
    OpenSslReason(why, sizeof why);
    reason.Set("key file %s: %s", path, why);
    return TLSE_ERR_FILE;
  }
  return 0;
}

// The name a server reports for its client: the subject's common name, else the first
// subject-alternative name (DNS or IP address).
void ClientName(X509* cert, char* out, size_t size) {
  out[0] = '\0';
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, out,
                                static_cast<int>(size)) > 0) {
    return;
  }
  out[0] = '\0';
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && out[0] == '\0'; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      std::snprintf(out, size, "%.*s", ASN1_STRING_length(s),
                    reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), out,
                    static_cast<socklen_t>(size)) == nullptr) {
        out[0] = '\0';
      }
    }
  }
  GENERAL_NAMES_free(names);
}

void Finish(OsSession* s) {
  if (s->done || !SSL_is_init_finished(s->ssl)) return;
  s->done = true;
  if (s->role == TLSE_CLIENT) {
    std::snprintf(s->peer, sizeof s->peer, "%s", s->wanted);
    return;
  }
  X509* cert = SSL_get0_peer_certificate(s->ssl);
  if (cert != nullptr) ClientName(cert, s->peer, sizeof s->peer);
}

// Turns a failed certificate check into its code and words.
int VerifyFailure(OsSession* s, long result, Reason& reason) {
  const char* who = s->role == TLSE_CLIENT ? "server" : "client";
  const char* subject = s->bad_subject[0] ? s->bad_subject : "?";
  const char* text = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      reason.Set(
          "name mismatch: the %s's certificate (%s) does not show %s among its "
          "subject-alternative names",
          who, subject, s->wanted);
      return TLSE_ERR_NAME;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      reason.Set("the %s's certificate (%s) is %s: %s", who, subject,
                 result == X509_V_ERR_CERT_HAS_EXPIRED ? "expired" : "not yet valid", s->bad_dates);
      return TLSE_ERR_EXPIRED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      reason.Set("unknown CA: the %s's certificate (%s) does not chain to a trusted CA (%s)", who,
                 subject, text);
      return TLSE_ERR_UNKNOWN_CA;
    default:
      reason.Set("the %s's certificate (%s) was refused: %s", who, subject, text);
      return TLSE_ERR_PROTOCOL;
  }
}

// The code and words of a failed call, from the verify result and OpenSSL's error queue.
int Failure(OsSession* s, int rc, const char* during, Reason& reason) {
  switch (SSL_get_error(s->ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return TLSE_WANT_INPUT;
    case SSL_ERROR_WANT_WRITE:
      return TLSE_WANT_OUTPUT;
    case SSL_ERROR_ZERO_RETURN:
      return TLSE_CLOSED;
    default:
      break;
  }
  const char* peer = s->role == TLSE_CLIENT ? "server" : "client";
  const unsigned long e = ERR_peek_error();
  const int why = ERR_GET_LIB(e) == ERR_LIB_SSL ? ERR_GET_REASON(e) : 0;
  char text[160];
  OpenSslReason(text, sizeof text);
  int code = TLSE_ERR_PROTOCOL;
  const long verify = SSL_get_verify_result(s->ssl);
  // A reason of the SSL library from SSL_AD_REASON_OFFSET on is an alert the peer sent.
  const char* refusal = why >= SSL_AD_REASON_OFFSET ? CertificateAlertName(s->alert_recv) : nullptr;
  if (why == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
    code = VerifyFailure(s, verify, reason);
  } else if (why == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    reason.Set("no client certificate: the client showed none, and one is required");
    code = TLSE_ERR_NO_CERT;
  } else if (why == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
    reason.Set("no client certificate: the server requires one and this client has none (%s)",
               text);
    code = TLSE_ERR_NO_CERT;
  } else if (why == SSL_R_TLSV1_ALERT_UNKNOWN_CA) {
    reason.Set(
        "unknown CA: the %s refused our certificate (alert unknown_ca): it does not trust the CA "
        "of our certificate (%s)",
        peer, text);
    code = TLSE_ERR_UNKNOWN_CA;
  } else if (why == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED) {
    reason.Set(
        "the %s says our certificate is expired: it refused our certificate (alert "
        "certificate_expired: %s)",
        peer, text);
    code = TLSE_ERR_EXPIRED;
  } else if (refusal != nullptr) {
    reason.Set("the %s refused our certificate (alert %s: %s)", peer, refusal, text);
  } else if (why == SSL_R_WRONG_VERSION_NUMBER || why == SSL_R_UNKNOWN_PROTOCOL ||
             why == SSL_R_HTTP_REQUEST || why == SSL_R_HTTPS_PROXY_REQUEST ||
             why == SSL_R_PACKET_LENGTH_TOO_LONG) {
    reason.Set("the %s does not speak TLS (%s)", peer, text);
    code = TLSE_ERR_NOT_TLS;
  } else {
    reason.Set("TLS %s with the %s failed: %s", during, peer, text);
  }
  ERR_clear_error();
  return code;
}

// OpenSSL works out what it needs of a certificate (its extensions, key identifiers, hash) on the
// first use and keeps it in the certificate. The trusted CAs and the own chain are used by every
// session of the config, on whatever thread: done here, once, before any session exists, so that
// sessions on different threads only read them.
void WarmCaches(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = store == nullptr ? nullptr : X509_STORE_get0_objects(store);
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (ca != nullptr) X509_check_purpose(ca, -1, 0);
  }
  X509* own = SSL_CTX_get0_certificate(ctx);
  if (own != nullptr) X509_check_purpose(own, -1, 0);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
    for (int i = 0; i < sk_X509_num(chain); ++i) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
  }
}

// Puts a due KeyUpdate into the outgoing buffer now. OpenSSL would send the answer to the peer's
// request only with our next record, and a side that only reads may send none for long; and it
// takes no request of ours while a record of a partial write is still under way. A full buffer
// or a record under way leaves it due for the next read or write.
void PushKeyUpdate(OsSession* s) {
  if (!s->done) return;
  if (s->update_wanted) {
    if (SSL_key_update(s->ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
      ERR_clear_error();
      return;
    }
    s->update_wanted = false;
  }
  const int type = SSL_get_key_update_type(s->ssl);
  if (type == SSL_KEY_UPDATE_NONE) return;
  // An answer that OpenSSL merely noted is started as our own update of the same kind.
  if (!SSL_in_init(s->ssl) && SSL_key_update(s->ssl, type) != 1) {
    ERR_clear_error();
    return;
  }
  SSL_do_handshake(s->ssl);
  ERR_clear_error();
}

}  // namespace

int MakeConfig(const tlse_options& o, OsConfig** out, Reason reason) {
  const bool client = o.role == TLSE_CLIENT;
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) {
    reason.Set("out of memory (SSL_CTX_new)");
    return TLSE_ERR_NOMEM;
  }
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Partial writes: a write returns what fitted into the fixed buffer, and the caller goes on
  // from there, perhaps from another place in its own buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // SSL_MODE_RELEASE_BUFFERS stays off: it would give back the record buffers whenever they are
  // empty and take them again for the next record.
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // One handshake per connection and no resumption: no ticket keys to guard or rotate.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  int verify = SSL_VERIFY_PEER;
  if (!client) {
    verify = o.verify_client == TLSE_VERIFY_NONE ? SSL_VERIFY_NONE
             : o.verify_client == TLSE_VERIFY_REQUIRED
                 ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                 : SSL_VERIFY_PEER;
  }
  SSL_CTX_set_verify(ctx, verify, VerifyCallback);
  int rc = 0;
  if (o.ca_file != nullptr && *o.ca_file) rc = LoadCa(ctx, o.ca_file, !client, reason);
  if (rc == 0 && o.cert_file != nullptr && *o.cert_file) {
    rc = LoadCertificate(ctx, o.cert_file, reason);
    if (rc == 0) rc = LoadKey(ctx, o.key_file, o.cert_file, reason);
  }
  if (rc == 0) WarmCaches(ctx);
  ERR_clear_error();
  if (rc != 0) {
    SSL_CTX_free(ctx);
    return rc;
  }
  auto* config = new (std::nothrow) OsConfig;
  if (config == nullptr) {
    SSL_CTX_free(ctx);
    reason.Set("out of memory");
    return TLSE_ERR_NOMEM;
  }
  config->ctx = ctx;
  config->role = o.role;
  if (o.cert_file != nullptr && *o.cert_file && !ReadOwnDates(ctx, config)) {
    FreeConfig(config);
    reason.Set("certificate file %s: its validity dates cannot be read", o.cert_file);
    return TLSE_ERR_FILE;
  }
  *out = config;
  return 0;
}

bool OwnCertDates(const OsConfig* config, int64_t* not_before, int64_t* not_after) {
  if (!config->own_cert) return false;
  *not_before = config->own_not_before;
  *not_after = config->own_not_after;
  return true;
}

void FreeConfig(OsConfig* config) {
  if (config == nullptr) return;
  // Each SSL holds a reference of its own on the context, so live sessions keep it.
  SSL_CTX_free(config->ctx);
  delete config;
}

int MakeSession(OsConfig* config, const char* peer_name, OsSession** out, Reason reason) {
  auto* s = new (std::nothrow) OsSession;
  if (s == nullptr) {
    reason.Set("out of memory");
    return TLSE_ERR_NOMEM;
  }
  s->role = config->role;
  if (peer_name != nullptr && std::strlen(peer_name) >= sizeof s->wanted) {
    delete s;
    reason.Set("peer name longer than %zu bytes", sizeof s->wanted - 1);
    return TLSE_ERR_ARG;
  }
  BIO* inner = nullptr;
  s->ssl = SSL_new(config->ctx);
  if (s->ssl == nullptr ||
      BIO_new_bio_pair(&inner, TLSE_BUFFER_SIZE, &s->net, TLSE_BUFFER_SIZE) != 1) {
    FreeSession(s);
    ERR_clear_error();
    reason.Set("out of memory (SSL_new, BIO pair)");
    return TLSE_ERR_NOMEM;
  }
  SSL_set_bio(s->ssl, inner, inner);
  SSL_set_app_data(s->ssl, s);
  SSL_set_msg_callback(s->ssl, MessageCallback);
  SSL_set_msg_callback_arg(s->ssl, s);
  if (config->role == TLSE_SERVER) {
    SSL_set_accept_state(s->ssl);
    *out = s;
    return 0;
  }
  SSL_set_connect_state(s->ssl);
  std::snprintf(s->wanted, sizeof s->wanted, "%s", peer_name);
  unsigned char ip[16];
  bool ok;
  if (inet_pton(AF_INET, peer_name, ip) == 1 || inet_pton(AF_INET6, peer_name, ip) == 1) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), peer_name) == 1;
  } else {
    // Subject-alternative names only: a common name that looks like a host name is not one.
    SSL_set_hostflags(s->ssl,
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(s->ssl, peer_name) == 1 && SSL_set_tlsext_host_name(s->ssl, peer_name) == 1;
  }
  if (!ok) {
    FreeSession(s);
    ERR_clear_error();
    reason.Set("peer name %s is neither a host name nor an IP address", peer_name);
    return TLSE_ERR_ARG;
  }
  *out = s;
  return 0;
}

void FreeSession(OsSession* s) {
  if (s == nullptr) return;
  SSL_free(s->ssl);  // frees the inner end of the pair
  BIO_free(s->net);
  delete s;
}

size_t Feed(OsSession* s, const void* data, size_t size) {
  size_t room = BIO_ctrl_get_write_guarantee(s->net);
  const size_t n = size < room ? size : room;
  if (n == 0) return 0;
  const int put = BIO_write(s->net, data, static_cast<int>(n));
  return put > 0 ? static_cast<size_t>(put) : 0;
}

size_t Take(OsSession* s, void* buffer, size_t capacity) {
  const size_t pending = BIO_ctrl_pending(s->net);
  const size_t n = pending < capacity ? pending : capacity;
  if (n == 0) return 0;
  const int got = BIO_read(s->net, buffer, static_cast<int>(n));
  return got > 0 ? static_cast<size_t>(got) : 0;
}

int Handshake(OsSession* s, Reason reason) {
  if (s->done) return 0;
  ERR_clear_error();
  const int rc = SSL_do_handshake(s->ssl);
  if (rc == 1) {
    Finish(s);
    return 0;
  }
  return Failure(s, rc, "handshake", reason);
}

int Write(OsSession* s, const void* data, size_t size, Reason reason) {
  ERR_clear_error();
  const int rc = SSL_write(s->ssl, data, static_cast<int>(size < kMaxChunk ? size : kMaxChunk));
  Finish(s);
  if (rc <= 0) return Failure(s, rc, "write", reason);
  PushKeyUpdate(s);
  return rc;
}

int Read(OsSession* s, void* buffer, size_t capacity, Reason reason) {
  ERR_clear_error();
  const int rc =
      SSL_read(s->ssl, buffer, static_cast<int>(capacity < kMaxChunk ? capacity : kMaxChunk));
  Finish(s);
  const int result = rc > 0 ? rc : Failure(s, rc, "read", reason);
  if (result > 0 || result == TLSE_WANT_INPUT) PushKeyUpdate(s);
  return result;
}

int KeyUpdate(OsSession* s, Reason) {
  s->update_wanted = true;
  PushKeyUpdate(s);
  return 0;
}

int Close(OsSession* s, Reason reason) {
  ERR_clear_error();
  const int rc = SSL_shutdown(s->ssl);
  return rc >= 0 ? 0 : Failure(s, rc, "close", reason);
}

bool HandshakeDone(const OsSession* s) {
  return s->done;
}

const char* PeerName(const OsSession* s) {
  return s->peer;
}

void Info(const OsSession* s, tlse_info* info) {
  info->key_updates_sent = s->updates_sent;
  info->key_updates_recv = s->updates_recv;
  if (!s->done) return;
  info->version = SSL_version(s->ssl);
  std::snprintf(info->cipher, sizeof info->cipher, "%s", SSL_get_cipher_name(s->ssl));
}

}  // namespace tlse
