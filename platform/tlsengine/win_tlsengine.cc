// TLS sessions over SChannel (SSPI): one security context per session, fed from and emptied into
// fixed buffers of the session, so that after the handshake records are sealed and opened in place
// and need no memory of their own. Certificates and keys come from PEM files, as on Linux, and the
// peer's certificate is judged against the config's own CAs only, never the system's store.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
// The order matters: winsock2.h before windows.h, and the SSPI and SChannel headers after what
// they use.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <security.h>
#include <subauth.h>
#include <schannel.h>
#include <sspi.h>
// clang-format on

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "tlsengine_os.h"

namespace tlse {

struct OsConfig {
  std::atomic<int> holds{1};  // the config's own and one per session
  int role = TLSE_CLIENT;
  int verify = TLSE_VERIFY_NONE;
  HCERTSTORE cas = nullptr;           // the trusted CAs, in memory
  HCERTCHAINENGINE chains = nullptr;  // builds chains that end at `cas` and nowhere else
  HCERTSTORE own_store = nullptr;     // the own certificate and its intermediates
  PCCERT_CONTEXT own = nullptr;       // the own certificate, its key bound to it
  int64_t own_not_before = 0;         // its validity, in Unix seconds
  int64_t own_not_after = 0;
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
  bool key_persisted = false;  // a server's key is stored under a name, deleted with us
  CredHandle cred{};
  bool have_cred = false;
};

struct OsSession {
  OsConfig* config = nullptr;
  int role = TLSE_CLIENT;
  CtxtHandle ctx{};
  bool have_ctx = false;
  bool started = false;        // the first handshake call was made
  bool hello_checked = false;  // client: our hello was checked for TLS 1.3
  bool done = false;           // the handshake completed and the peer was judged
  bool peer_closed = false;    // the peer's close_notify came
  bool ip_wanted = false;      // the wanted name is an address
  unsigned char wanted_ip[16] = {};
  int wanted_ip_len = 0;
  char wanted[256] = "";
  char peer[256] = "";
  int version = 0;
  char cipher[64] = "";
  SecPkgContext_StreamSizes sizes{};
  // Ciphertext from the peer, not yet used.
  unsigned char in[TLSE_BUFFER_SIZE];
  size_t in_len = 0;
  // Ciphertext for the peer: out[out_off, out_len), then a handshake token SChannel made that did
  // not fit (sent after it, so the order stays).
  unsigned char out[TLSE_BUFFER_SIZE];
  size_t out_off = 0, out_len = 0;
  std::vector<unsigned char> spill;
  size_t spill_off = 0;
  // Plaintext of the last record opened, not yet read.
  unsigned char plain[TLSE_BUFFER_SIZE];
  size_t plain_off = 0, plain_len = 0;
};

namespace {

// Protocol versions as tlse_info reports them.
constexpr int kTls13 = 0x0304;
constexpr int kTls12 = 0x0303;

// TLS 1.3 only. A build for the tests alone (never the library that is installed) also lets a
// client speak TLS 1.2, so that what follows the hello (the judgement of the server, records,
// close) can be exercised under Wine, whose SChannel has no 1.3.
#if defined(TLSENGINE_CLIENT_TLS12_FOR_TESTS)
constexpr bool kClientTls12 = true;
#else
constexpr bool kClientTls12 = false;
#endif

// TLS 1.3's alert for a client that showed no certificate when one is required.
constexpr DWORD kAlertCertificateRequired = 116;

constexpr DWORD kClientFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                               ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                               ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_EXTENDED_ERROR;
constexpr DWORD kServerFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                               ASC_REQ_CONFIDENTIALITY | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM |
                               ASC_REQ_EXTENDED_ERROR;

const char* PeerWord(int role) {
  return role == TLSE_CLIENT ? "server" : "client";
}

// The system's words for a status, with its number: "The message received was unexpected or
// badly formatted. (0x80090326)".
void StatusText(DWORD status, char* buffer, size_t size) {
  char text[200] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           status, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
  if (n == 0) {
    std::snprintf(buffer, size, "status 0x%08lx", static_cast<unsigned long>(status));
  } else {
    std::snprintf(buffer, size, "%s (0x%08lx)", text, static_cast<unsigned long>(status));
  }
}

// ---- Files -------------------------------------------------------------------------------------

bool ReadWhole(const char* what, const char* path, std::string* out, Reason& reason) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason.Set("%s %s: is a directory", what, path);
    return false;
  }
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    reason.Set("%s %s: %s", what, path, std::strerror(errno));
    return false;
  }
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    reason.Set("%s %s: read error", what, path);
    return false;
  }
  return true;
}

// The DER bodies of every PEM block of the given label ("CERTIFICATE", "PRIVATE KEY"), in order.
std::vector<std::vector<BYTE>> PemBlocks(const std::string& text, const char* label) {
  std::vector<std::vector<BYTE>> blocks;
  const std::string begin = std::string("-----BEGIN ") + label + "-----";
  const std::string end = std::string("-----END ") + label + "-----";
  size_t at = 0;
  while ((at = text.find(begin, at)) != std::string::npos) {
    const size_t stop = text.find(end, at + begin.size());
    if (stop == std::string::npos) break;
    const size_t body = at + begin.size();
    const std::string base64 = text.substr(body, stop - body);
    DWORD size = 0;
    if (CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                             nullptr, &size, nullptr, nullptr) &&
        size > 0) {
      std::vector<BYTE> der(size);
      if (CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()),
                               CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr)) {
        der.resize(size);
        blocks.push_back(std::move(der));
      }
    }
    at = stop + end.size();
  }
  return blocks;
}

// Adds every certificate of a PEM file to the store: how many, or -1 with the reason.
int AddCertificates(HCERTSTORE store, const std::string& text, PCCERT_CONTEXT* first) {
  int added = 0;
  for (const auto& der : PemBlocks(text, "CERTIFICATE")) {
    PCCERT_CONTEXT cert = nullptr;
    if (!CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
            CERT_STORE_ADD_REPLACE_EXISTING, added == 0 && first != nullptr ? &cert : nullptr)) {
      return -1;
    }
    if (added == 0 && first != nullptr) *first = cert;
    ++added;
  }
  return added;
}

// ---- Keys --------------------------------------------------------------------------------------

// A DER element: tag, contents. Advances `p` past it.
bool NextDer(const BYTE*& p, const BYTE* end, BYTE* tag, const BYTE** value, size_t* length) {
  if (end - p < 2) return false;
  *tag = *p++;
  size_t len = *p++;
  if (len & 0x80) {
    int octets = len & 0x7f;
    if (octets < 1 || octets > 3 || end - p < octets) return false;
    len = 0;
    while (octets-- > 0) len = (len << 8) | *p++;
  }
  if (static_cast<size_t>(end - p) < len) return false;
  *value = p;
  *length = len;
  p += len;
  return true;
}

// The public point an EC key in PKCS#8 carries (RFC 5915's optional publicKey), empty when it
// carries none or is no EC key.
std::vector<BYTE> EcPublicPoint(const std::vector<BYTE>& pkcs8) {
  const BYTE* p = pkcs8.data();
  const BYTE* end = p + pkcs8.size();
  BYTE tag;
  const BYTE* v;
  size_t n;
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x30) return {};
  p = v;
  end = v + n;
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x02) return {};  // version
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x30) return {};  // algorithm
  static const BYTE kEcOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  {
    const BYTE* q = v;
    BYTE t;
    const BYTE* ov;
    size_t on;
    if (!NextDer(q, v + n, &t, &ov, &on) || t != 0x06 || on != sizeof kEcOid ||
        std::memcmp(ov, kEcOid, on) != 0) {
      return {};
    }
  }
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x04) return {};  // the ECPrivateKey
  p = v;
  end = v + n;
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x30) return {};
  p = v;
  end = v + n;
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x02) return {};
  if (!NextDer(p, end, &tag, &v, &n) || tag != 0x04) return {};
  while (p < end) {
    if (!NextDer(p, end, &tag, &v, &n)) return {};
    if (tag != 0xa1) continue;
    const BYTE* q = v;
    BYTE t;
    const BYTE* bv;
    size_t bn;
    if (NextDer(q, v + n, &t, &bv, &bn) && t == 0x03 && bn > 1) return {bv + 1, bv + bn};
  }
  return {};
}

// The public key of a key handle or a certificate, in the system's blob form, for comparing.
std::vector<BYTE> PublicBlob(NCRYPT_KEY_HANDLE key) {
  for (LPCWSTR type : {BCRYPT_ECCPUBLIC_BLOB, BCRYPT_RSAPUBLIC_BLOB}) {
    DWORD size = 0;
    if (NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, 0) != ERROR_SUCCESS) continue;
    std::vector<BYTE> blob(size);
    if (NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, 0) != ERROR_SUCCESS) {
      continue;
    }
    blob.resize(size);
    return blob;
  }
  return {};
}

std::vector<BYTE> PublicBlob(PCCERT_CONTEXT cert) {
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, 0,
                                   nullptr, &key)) {
    return {};
  }
  std::vector<BYTE> out;
  for (LPCWSTR type : {BCRYPT_ECCPUBLIC_BLOB, BCRYPT_RSAPUBLIC_BLOB}) {
    ULONG size = 0;
    if (BCryptExportKey(key, nullptr, type, nullptr, 0, &size, 0) != 0) continue;
    out.resize(size);
    if (BCryptExportKey(key, nullptr, type, out.data(), size, &size, 0) != 0) {
      out.clear();
      continue;
    }
    out.resize(size);
    break;
  }
  BCryptDestroyKey(key);
  return out;
}

// A name for a server's stored key: unique to this process and config.
void KeyName(wchar_t* name, size_t size) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::swprintf(name, size, L"rpcwire-tlsengine-%lu-%u-%llx",
                static_cast<unsigned long>(GetCurrentProcessId()), counter++,
                static_cast<unsigned long long>(now.QuadPart));
}

int LoadKey(OsConfig* c, const char* path, const char* cert_path, Reason& reason) {
  std::string text;
  if (!ReadWhole("key file", path, &text, reason)) return TLSE_ERR_FILE;
  auto keys = PemBlocks(text, "PRIVATE KEY");
  if (keys.empty()) {
    reason.Set("key file %s holds no unencrypted PEM private key (%s)", path,
               text.find("ENCRYPTED PRIVATE KEY") != std::string::npos
                   ? "it is encrypted"
                   : "no PKCS#8 \"BEGIN PRIVATE KEY\" block");
    return TLSE_ERR_FILE;
  }
  std::vector<BYTE>& der = keys.front();
  // The public point an EC key carries is compared before the key is imported at all: a key of
  // another certificate is told apart even where the system would not take the key.
  const CRYPT_BIT_BLOB& cert_point = c->own->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  const std::vector<BYTE> point = EcPublicPoint(der);
  if (!point.empty() && (point.size() != cert_point.cbData ||
                         std::memcmp(point.data(), cert_point.pbData, point.size()) != 0)) {
    SecureZeroMemory(der.data(), der.size());
    reason.Set("key file %s is not the key of certificate %s", path, cert_path);
    return TLSE_ERR_KEY_MISMATCH;
  }
  SECURITY_STATUS st = NCryptOpenStorageProvider(&c->provider, MS_KEY_STORAGE_PROVIDER, 0);
  if (st != ERROR_SUCCESS) {
    SecureZeroMemory(der.data(), der.size());
    char why[256];
    StatusText(static_cast<DWORD>(st), why, sizeof why);
    reason.Set("key file %s: the key storage provider cannot be opened: %s", path, why);
    return TLSE_ERR_FILE;
  }
  // SChannel does a server's signatures in the system's security service, which finds the key by
  // its name: a server's key is stored under a name (and deleted with the config). A client's key
  // is used in this process and stays in memory.
  wchar_t name[96];
  KeyName(name, sizeof name / sizeof name[0]);
  NCryptBuffer named{static_cast<ULONG>((wcslen(name) + 1) * sizeof(wchar_t)),
                     NCRYPTBUFFER_PKCS_KEY_NAME, name};
  NCryptBufferDesc params{NCRYPTBUFFER_VERSION, 1, &named};
  const bool persist = c->role == TLSE_SERVER;
  st = NCryptImportKey(c->provider, 0, NCRYPT_PKCS8_PRIVATE_KEY_BLOB, persist ? &params : nullptr,
                       &c->key, der.data(), static_cast<DWORD>(der.size()),
                       NCRYPT_SILENT_FLAG | (persist ? NCRYPT_OVERWRITE_KEY_FLAG : 0));
  SecureZeroMemory(der.data(), der.size());
  if (st != ERROR_SUCCESS) {
    c->key = 0;
    char why[256];
    StatusText(static_cast<DWORD>(st), why, sizeof why);
    reason.Set("key file %s: the system's key storage refused the key: %s", path, why);
    return TLSE_ERR_FILE;
  }
  c->key_persisted = persist;
  if (point.empty()) {
    const std::vector<BYTE> mine = PublicBlob(c->key);
    if (mine.empty() || mine != PublicBlob(c->own)) {
      reason.Set("key file %s is not the key of certificate %s", path, cert_path);
      return TLSE_ERR_KEY_MISMATCH;
    }
  }
  BOOL bound;
  if (persist) {
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = name;
    info.pwszProvName = const_cast<LPWSTR>(MS_KEY_STORAGE_PROVIDER);
    info.dwProvType = 0;  // a key storage provider, not a legacy CSP
    info.dwKeySpec = 0;
    bound = CertSetCertificateContextProperty(c->own, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  } else {
    bound = CertSetCertificateContextProperty(c->own, CERT_NCRYPT_KEY_HANDLE_PROP_ID,
                                              CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG, &c->key);
  }
  if (!bound) {
    char why[256];
    StatusText(GetLastError(), why, sizeof why);
    reason.Set("key file %s: the key cannot be bound to certificate %s: %s", path, cert_path, why);
    return TLSE_ERR_FILE;
  }
  return 0;
}

// ---- Config ------------------------------------------------------------------------------------

int LoadCa(OsConfig* c, const char* path, Reason& reason) {
  std::string text;
  if (!ReadWhole("CA file", path, &text, reason)) return TLSE_ERR_FILE;
  c->cas = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (c->cas == nullptr) {
    reason.Set("out of memory (CA store)");
    return TLSE_ERR_NOMEM;
  }
  const int added = AddCertificates(c->cas, text, nullptr);
  if (added <= 0) {
    reason.Set("CA file %s holds no PEM certificate (%s)", path,
               added < 0 ? "a certificate block does not decode" : "no certificate found");
    return TLSE_ERR_FILE;
  }
  CERT_CHAIN_ENGINE_CONFIG engine{};
  engine.cbSize = sizeof engine;
  engine.hExclusiveRoot = c->cas;
  engine.dwFlags = CERT_CHAIN_ENABLE_SHARE_STORE;
  if (!CertCreateCertificateChainEngine(&engine, &c->chains)) {
    char why[256];
    StatusText(GetLastError(), why, sizeof why);
    reason.Set("CA file %s: no chain engine over its CAs: %s", path, why);
    return TLSE_ERR_FILE;
  }
  return 0;
}

// A FILETIME (100 ns units since 1601-01-01 UTC) in Unix seconds.
int64_t UnixTime(const FILETIME& t) {
  constexpr int64_t kUnitsPerSecond = 10000000;
  constexpr int64_t kEpochIn1601Units = 116444736000000000LL;
  const int64_t units =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  const int64_t since_epoch = units - kEpochIn1601Units;
  // Whole seconds, rounded down also before 1970.
  return since_epoch >= 0 ? since_epoch / kUnitsPerSecond
                          : -((-since_epoch + kUnitsPerSecond - 1) / kUnitsPerSecond);
}

int LoadCertificate(OsConfig* c, const char* path, Reason& reason) {
  std::string text;
  if (!ReadWhole("certificate file", path, &text, reason)) return TLSE_ERR_FILE;
  c->own_store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (c->own_store == nullptr) {
    reason.Set("out of memory (certificate store)");
    return TLSE_ERR_NOMEM;
  }
  const int added = AddCertificates(c->own_store, text, &c->own);
  if (added <= 0 || c->own == nullptr) {
    reason.Set("certificate file %s holds no usable PEM certificate (%s)", path,
               added < 0 ? "a certificate block does not decode" : "no certificate found");
    return TLSE_ERR_FILE;
  }
  c->own_not_before = UnixTime(c->own->pCertInfo->NotBefore);
  c->own_not_after = UnixTime(c->own->pCertInfo->NotAfter);
  return 0;
}

int AcquireCredentials(OsConfig* c, Reason& reason) {
  // TLS 1.3 only: every other protocol is switched off.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = ~static_cast<DWORD>(
      c->role == TLSE_CLIENT ? SP_PROT_TLS1_3_CLIENT | (kClientTls12 ? SP_PROT_TLS1_2_CLIENT : 0)
                             : SP_PROT_TLS1_3_SERVER);
  SCH_CREDENTIALS cred{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &params;
  // One handshake per connection: nothing kept for a reconnection.
  cred.dwFlags = SCH_CRED_DISABLE_RECONNECTS | SCH_USE_STRONG_CRYPTO;
  if (c->role == TLSE_CLIENT) {
    // The server is judged by us, against our CAs; no certificate is picked from the user's.
    cred.dwFlags |= SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  } else {
    // The CAs a client is told to pick its certificate by.
    cred.hRootStore = c->cas;
    cred.dwFlags |= SCH_CRED_NO_SYSTEM_MAPPER;
  }
  if (c->own != nullptr) {
    cred.cCreds = 1;
    cred.paCred = &c->own;
  }
  TimeStamp expiry;
  const SECURITY_STATUS st =
      AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A),
                                c->role == TLSE_CLIENT ? SECPKG_CRED_OUTBOUND : SECPKG_CRED_INBOUND,
                                nullptr, &cred, nullptr, nullptr, &c->cred, &expiry);
  if (st != SEC_E_OK) {
    char why[256];
    StatusText(static_cast<DWORD>(st), why, sizeof why);
    reason.Set("SChannel refused TLS 1.3 %s credentials: %s",
               c->role == TLSE_CLIENT ? "client" : "server", why);
    return TLSE_ERR_PROTOCOL;
  }
  c->have_cred = true;
  return 0;
}

void Release(OsConfig* c) {
  if (c == nullptr || c->holds.fetch_sub(1) != 1) return;
  if (c->have_cred) FreeCredentialsHandle(&c->cred);
  if (c->own != nullptr) CertFreeCertificateContext(c->own);
  if (c->own_store != nullptr) CertCloseStore(c->own_store, 0);
  if (c->chains != nullptr) CertFreeCertificateChainEngine(c->chains);
  if (c->cas != nullptr) CertCloseStore(c->cas, 0);
  if (c->key != 0) {
    if (c->key_persisted) {
      NCryptDeleteKey(c->key, NCRYPT_SILENT_FLAG);  // frees the handle too
    } else {
      NCryptFreeObject(c->key);
    }
  }
  if (c->provider != 0) NCryptFreeObject(c->provider);
  delete c;
}

// ---- Output ------------------------------------------------------------------------------------

size_t Room(OsSession* s) {
  if (!s->spill.empty()) return 0;
  if (s->out_off > 0) {
    std::memmove(s->out, s->out + s->out_off, s->out_len - s->out_off);
    s->out_len -= s->out_off;
    s->out_off = 0;
  }
  return sizeof s->out - s->out_len;
}

// Queues a token SChannel made (handshake, alert, close_notify) and frees it.
void QueueToken(OsSession* s, SecBuffer& token) {
  if (token.pvBuffer == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(token.pvBuffer);
  size_t size = token.cbBuffer;
  const size_t room = Room(s);
  const size_t now = size < room ? size : room;
  std::memcpy(s->out + s->out_len, bytes, now);
  s->out_len += now;
  if (now < size) s->spill.insert(s->spill.end(), bytes + now, bytes + size);
  FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

void KeepExtra(OsSession* s, const SecBuffer& extra, bool used_all_else) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= s->in_len) {
    std::memmove(s->in, s->in + s->in_len - extra.cbBuffer, extra.cbBuffer);
    s->in_len = extra.cbBuffer;
  } else if (used_all_else) {
    s->in_len = 0;
  }
}

// Sends an alert: SChannel makes it at the next context call.
void Alert(OsSession* s, DWORD number) {
  if (!s->have_ctx) return;
  SCHANNEL_ALERT_TOKEN alert{SCHANNEL_ALERT, TLS1_ALERT_FATAL, number};
  SecBuffer b{sizeof alert, SECBUFFER_TOKEN, &alert};
  SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
  if (ApplyControlToken(&s->ctx, &d) != SEC_E_OK) return;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc od{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  TimeStamp expiry;
  if (s->role == TLSE_CLIENT) {
    InitializeSecurityContextA(&s->config->cred, &s->ctx, nullptr, kClientFlags, 0, 0, nullptr, 0,
                               nullptr, &od, &attributes, &expiry);
  } else {
    AcceptSecurityContext(&s->config->cred, &s->ctx, nullptr, kServerFlags, 0, nullptr, &od,
                          &attributes, &expiry);
  }
  QueueToken(s, out);
}

// ---- Judging the peer --------------------------------------------------------------------------

void FormatTime(const FILETIME& t, char* buffer, size_t size) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&t, &st)) {
    std::snprintf(buffer, size, "?");
    return;
  }
  std::snprintf(buffer, size, "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
}

// The subject as "/CN=localhost", the form the reasons use on every system.
void Subject(PCCERT_CONTEXT cert, char* buffer, size_t size) {
  char text[256] = "";
  CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                 CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG | CERT_NAME_STR_SEMICOLON_FLAG |
                     CERT_NAME_STR_REVERSE_FLAG,
                 text, sizeof text);
  std::string s = "/";
  for (const char* p = text; *p; ++p) {
    if (p[0] == ';' && p[1] == ' ') {
      s += '/';
      ++p;
    } else {
      s += *p;
    }
  }
  std::snprintf(buffer, size, "%s", s.c_str());
}

// The certificate's subject-alternative names, or null.
CERT_ALT_NAME_INFO* AltNames(PCCERT_CONTEXT cert) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return nullptr;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return nullptr;
  }
  return names;
}

void Narrow(const wchar_t* w, char* out, size_t size) {
  size_t i = 0;
  for (; w[i] && i + 1 < size; ++i) out[i] = w[i] < 128 ? static_cast<char>(w[i]) : '?';
  out[i] = 0;
}

// A DNS name of a certificate matches the wanted one exactly (ASCII case aside), or as a
// wildcard that stands for the whole leftmost label.
bool DnsMatches(const char* pattern, const char* wanted) {
  if (_stricmp(pattern, wanted) == 0) return true;
  if (pattern[0] != '*' || pattern[1] != '.') return false;
  const char* dot = std::strchr(wanted, '.');
  return dot != nullptr && dot != wanted && std::strchr(pattern + 2, '.') != nullptr &&
         _stricmp(pattern + 1, dot) == 0;
}

bool ShowsWanted(OsSession* s, PCCERT_CONTEXT cert) {
  CERT_ALT_NAME_INFO* names = AltNames(cert);
  if (names == nullptr) return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (s->ip_wanted && e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      found = e.IPAddress.cbData == static_cast<DWORD>(s->wanted_ip_len) &&
              std::memcmp(e.IPAddress.pbData, s->wanted_ip, s->wanted_ip_len) == 0;
    } else if (!s->ip_wanted && e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
      char dns[256];
      Narrow(e.pwszDNSName, dns, sizeof dns);
      found = DnsMatches(dns, s->wanted);
    }
  }
  LocalFree(names);
  return found;
}

// The name a server reports for its client: the subject's common name, else the first
// subject-alternative name (DNS or IP address).
void ClientName(PCCERT_CONTEXT cert, char* out, size_t size) {
  out[0] = 0;
  char cn[256] = "";
  if (CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn,
                         sizeof cn) > 1) {
    std::snprintf(out, size, "%s", cn);
    return;
  }
  CERT_ALT_NAME_INFO* names = AltNames(cert);
  if (names == nullptr) return;
  for (DWORD i = 0; i < names->cAltEntry && out[0] == 0; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
      Narrow(e.pwszDNSName, out, size);
    } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
               (e.IPAddress.cbData == 4 || e.IPAddress.cbData == 16)) {
      if (InetNtopA(e.IPAddress.cbData == 4 ? AF_INET : AF_INET6, e.IPAddress.pbData, out, size) ==
          nullptr) {
        out[0] = 0;
      }
    }
  }
  LocalFree(names);
}

// Judges the peer's certificate: it chains to one of our CAs, is in its time, and (client) shows
// the wanted name. 0, or the code with the reason; `alert` is what to tell the peer.
int Judge(OsSession* s, PCCERT_CONTEXT cert, DWORD* alert, Reason& reason) {
  const char* who = PeerWord(s->role);
  char subject[256];
  Subject(cert, subject, sizeof subject);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(s->config->chains, cert, nullptr, cert->hCertStore, &para, 0,
                               nullptr, &chain)) {
    char why[256];
    StatusText(GetLastError(), why, sizeof why);
    reason.Set("the %s's certificate (%s) was refused: %s", who, subject, why);
    *alert = TLS1_ALERT_BAD_CERTIFICATE;
    return TLSE_ERR_PROTOCOL;
  }
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  int rc = 0;
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    // The one out of its time, for the dates.
    PCCERT_CONTEXT bad = cert;
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
      if (simple->rgpElement[i]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
        bad = simple->rgpElement[i]->pCertContext;
        break;
      }
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const bool early = CompareFileTime(&now, &bad->pCertInfo->NotBefore) < 0;
    char from[40];
    char until[40];
    FormatTime(bad->pCertInfo->NotBefore, from, sizeof from);
    FormatTime(bad->pCertInfo->NotAfter, until, sizeof until);
    reason.Set("the %s's certificate (%s) is %s: valid %s to %s", who, subject,
               early ? "not yet valid" : "expired", from, until);
    *alert = TLS1_ALERT_CERTIFICATE_EXPIRED;
    rc = TLSE_ERR_EXPIRED;
  } else if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    reason.Set("unknown CA: the %s's certificate (%s) does not chain to a trusted CA (%s)", who,
               subject,
               status & CERT_TRUST_IS_PARTIAL_CHAIN ? "unable to get local issuer certificate"
                                                    : "self-signed certificate in chain");
    *alert = TLS1_ALERT_UNKNOWN_CA;
    rc = TLSE_ERR_UNKNOWN_CA;
  } else if ((status & ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                           CERT_TRUST_IS_OFFLINE_REVOCATION)) != 0) {
    // Revocation is not asked for (the CAs are ours); anything else is a refusal.
    reason.Set("the %s's certificate (%s) was refused: chain status 0x%08lx", who, subject,
               static_cast<unsigned long>(status));
    *alert = TLS1_ALERT_BAD_CERTIFICATE;
    rc = TLSE_ERR_PROTOCOL;
  } else if (s->role == TLSE_CLIENT && !ShowsWanted(s, cert)) {
    reason.Set(
        "name mismatch: the %s's certificate (%s) does not show %s among its "
        "subject-alternative names",
        who, subject, s->wanted);
    *alert = TLS1_ALERT_BAD_CERTIFICATE;
    rc = TLSE_ERR_NAME;
  }
  CertFreeCertificateChain(chain);
  return rc;
}

// ---- Handshake ---------------------------------------------------------------------------------

// Whether a client's first record, a ClientHello, offers TLS 1.3 (in supported_versions). An
// SChannel that cannot speak 1.3 still makes a hello, with older versions only; a 1.3-only peer
// would refuse it with a bare protocol_version alert, so it is told here, in words.
bool HelloOffersTls13(const unsigned char* p, size_t n) {
  // record(5) handshake(4) version(2) random(32)
  size_t at = 5 + 4 + 2 + 32;
  auto u8 = [&](size_t i) -> size_t { return i < n ? p[i] : 0; };
  auto u16 = [&](size_t i) -> size_t { return (u8(i) << 8) | u8(i + 1); };
  if (n < at + 1 || p[0] != 22 || p[5] != 1) return false;
  at += 1 + u8(at);   // session id
  at += 2 + u16(at);  // cipher suites
  at += 1 + u8(at);   // compression methods
  const size_t end = at + 2 + u16(at);
  at += 2;
  while (at + 4 <= end && at + 4 <= n) {
    const size_t type = u16(at);
    const size_t len = u16(at + 2);
    at += 4;
    if (type == 43) {  // supported_versions
      const size_t list = u8(at);
      for (size_t i = at + 1; i + 1 < at + 1 + list && i + 1 < n; i += 2) {
        if (u16(i) == 0x0304) return true;
      }
      return false;
    }
    at += len;
  }
  return false;
}

// The code and words for a failed context call, from the status SChannel gave.
int ContextFailure(OsSession* s, SECURITY_STATUS st, const char* during, Reason& reason) {
  const char* peer = PeerWord(s->role);
  char why[256];
  StatusText(static_cast<DWORD>(st), why, sizeof why);
  switch (st) {
    case SEC_E_UNTRUSTED_ROOT:
    case SEC_E_CERT_UNKNOWN:
      reason.Set(
          "unknown CA: the %s refused our certificate: it does not trust the CA of our "
          "certificate (%s)",
          peer, why);
      return TLSE_ERR_UNKNOWN_CA;
    case SEC_E_CERT_EXPIRED:
      reason.Set("the %s says our certificate is expired: it refused our certificate (%s)", peer,
                 why);
      return TLSE_ERR_EXPIRED;
    case SEC_E_INCOMPLETE_CREDENTIALS:
      reason.Set("no client certificate: the server requires one and this client has none (%s)",
                 why);
      return TLSE_ERR_NO_CERT;
    case SEC_E_INSUFFICIENT_MEMORY:
      reason.Set("out of memory (%s)", why);
      return TLSE_ERR_NOMEM;
    default:
      reason.Set("TLS %s with the %s failed: %s", during, peer, why);
      return TLSE_ERR_PROTOCOL;
  }
}

// What follows a complete handshake: the protocol in use, the sizes of a record, the judgement
// of the peer.
int Finish(OsSession* s, Reason& reason) {
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesA(&s->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
    s->version = (info.dwProtocol & SP_PROT_TLS1_3)   ? kTls13
                 : (info.dwProtocol & SP_PROT_TLS1_2) ? kTls12
                                                      : 0;
  }
  if (s->version != kTls13 && !(kClientTls12 && s->version == kTls12)) {
    reason.Set("the %s agreed to a protocol other than TLS 1.3 (SChannel protocol 0x%lx)",
               PeerWord(s->role), static_cast<unsigned long>(info.dwProtocol));
    Alert(s, TLS1_ALERT_PROTOCOL_VERSION);
    return TLSE_ERR_PROTOCOL;
  }
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (QueryContextAttributesW(&s->ctx, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    Narrow(cipher.szCipherSuite, s->cipher, sizeof s->cipher);
  }
  if (QueryContextAttributesA(&s->ctx, SECPKG_ATTR_STREAM_SIZES, &s->sizes) != SEC_E_OK ||
      s->sizes.cbHeader + s->sizes.cbTrailer + 1 > sizeof s->out) {
    reason.Set("SChannel gave no usable record sizes");
    return TLSE_ERR_PROTOCOL;
  }
  PCCERT_CONTEXT cert = nullptr;
  const SECURITY_STATUS got =
      QueryContextAttributesA(&s->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (got != SEC_E_OK) cert = nullptr;
  int rc = 0;
  DWORD alert = 0;
  if (s->role == TLSE_CLIENT) {
    if (cert == nullptr) {
      reason.Set("the server showed no certificate");
      alert = TLS1_ALERT_BAD_CERTIFICATE;
      rc = TLSE_ERR_PROTOCOL;
    } else {
      rc = Judge(s, cert, &alert, reason);
    }
    if (rc == 0) std::snprintf(s->peer, sizeof s->peer, "%s", s->wanted);
  } else if (s->config->verify != TLSE_VERIFY_NONE) {
    if (cert == nullptr) {
      if (s->config->verify == TLSE_VERIFY_REQUIRED) {
        reason.Set("no client certificate: the client showed none, and one is required");
        alert = kAlertCertificateRequired;
        rc = TLSE_ERR_NO_CERT;
      }
    } else {
      rc = Judge(s, cert, &alert, reason);
      if (rc == 0) ClientName(cert, s->peer, sizeof s->peer);
    }
  }
  if (cert != nullptr) CertFreeCertificateContext(cert);
  if (rc != 0) {
    Alert(s, alert);
    return rc;
  }
  s->done = true;
  return 0;
}

int Step(OsSession* s, Reason& reason) {
  if (!s->spill.empty()) return TLSE_WANT_OUTPUT;
  if (s->role == TLSE_SERVER && s->in_len == 0) return TLSE_WANT_INPUT;
  if (s->role == TLSE_CLIENT && s->started && s->in_len == 0) return TLSE_WANT_INPUT;
  SecBuffer in[2] = {{static_cast<ULONG>(s->in_len), SECBUFFER_TOKEN, s->in},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
  ULONG attributes = 0;
  TimeStamp expiry;
  SECURITY_STATUS st;
  const bool first = !s->have_ctx;
  if (s->role == TLSE_CLIENT) {
    // The host name goes out as the server name indication; an address does not.
    SEC_CHAR* target = s->ip_wanted ? nullptr : s->wanted;
    st = InitializeSecurityContextA(
        &s->config->cred, first ? nullptr : &s->ctx, first ? target : nullptr, kClientFlags, 0, 0,
        first ? nullptr : &in_desc, 0, &s->ctx, &out_desc, &attributes, &expiry);
  } else {
    st = AcceptSecurityContext(
        &s->config->cred, first ? nullptr : &s->ctx, &in_desc,
        kServerFlags | (s->config->verify != TLSE_VERIFY_NONE ? ASC_REQ_MUTUAL_AUTH : 0), 0,
        &s->ctx, &out_desc, &attributes, &expiry);
  }
  s->started = true;
  // A first call that needs more of the peer's first flight makes no context yet: the next one
  // starts again without.
  if (first &&
      (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS ||
       (FAILED(st) && st != SEC_E_INCOMPLETE_MESSAGE && out[0].pvBuffer != nullptr))) {
    s->have_ctx = true;
  }
  if (out[1].pvBuffer != nullptr) FreeContextBuffer(out[1].pvBuffer);
  if (s->role == TLSE_CLIENT && !s->hello_checked && out[0].pvBuffer != nullptr) {
    s->hello_checked = true;
    if (!kClientTls12 &&
        !HelloOffersTls13(static_cast<unsigned char*>(out[0].pvBuffer), out[0].cbBuffer)) {
      FreeContextBuffer(out[0].pvBuffer);
      reason.Set(
          "this system's SChannel offers no TLS 1.3 (its hello lists older versions only), and "
          "TLS 1.3 is the only version spoken");
      return TLSE_ERR_PROTOCOL;
    }
  }
  switch (st) {
    case SEC_E_OK:
      QueueToken(s, out[0]);
      KeepExtra(s, in[1], true);
      return Finish(s, reason);
    case SEC_I_CONTINUE_NEEDED:
      QueueToken(s, out[0]);
      KeepExtra(s, in[1], true);
      return 1;  // go on
    case SEC_I_INCOMPLETE_CREDENTIALS:
      // The server asked for a certificate and SChannel found none to show: go on without.
      QueueToken(s, out[0]);
      return 1;
    case SEC_E_INCOMPLETE_MESSAGE:
      if (s->in_len == sizeof s->in) {
        reason.Set("TLS handshake with the %s failed: a handshake record larger than %d bytes",
                   PeerWord(s->role), TLSE_BUFFER_SIZE);
        return TLSE_ERR_PROTOCOL;
      }
      return TLSE_WANT_INPUT;
    default:
      QueueToken(s, out[0]);  // the alert, when SChannel made one
      return ContextFailure(s, st, "handshake", reason);
  }
}

// Hands a post-handshake message of the peer (TLS 1.3: a ticket, a KeyUpdate) to the context.
int PostHandshake(OsSession* s, Reason& reason) {
  SecBuffer in[2] = {{static_cast<ULONG>(s->in_len), SECBUFFER_TOKEN, s->in},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  TimeStamp expiry;
  SECURITY_STATUS st;
  if (s->role == TLSE_CLIENT) {
    st = InitializeSecurityContextA(&s->config->cred, &s->ctx, nullptr, kClientFlags, 0, 0,
                                    &in_desc, 0, nullptr, &out_desc, &attributes, &expiry);
  } else {
    st = AcceptSecurityContext(&s->config->cred, &s->ctx, &in_desc, kServerFlags, 0, nullptr,
                               &out_desc, &attributes, &expiry);
  }
  QueueToken(s, out);
  if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
    KeepExtra(s, in[1], true);
    return 0;
  }
  if (st == SEC_E_INCOMPLETE_MESSAGE) return TLSE_WANT_INPUT;
  return ContextFailure(s, st, "read", reason);
}

}  // namespace

// ---- The OS part -------------------------------------------------------------------------------

int MakeConfig(const tlse_options& o, OsConfig** out, Reason reason) {
  auto* c = new (std::nothrow) OsConfig;
  if (c == nullptr) {
    reason.Set("out of memory");
    return TLSE_ERR_NOMEM;
  }
  c->role = o.role;
  c->verify = o.role == TLSE_SERVER ? o.verify_client : TLSE_VERIFY_NONE;
  int rc = 0;
  if (o.ca_file != nullptr && *o.ca_file) rc = LoadCa(c, o.ca_file, reason);
  if (rc == 0 && o.cert_file != nullptr && *o.cert_file) {
    rc = LoadCertificate(c, o.cert_file, reason);
    if (rc == 0) rc = LoadKey(c, o.key_file, o.cert_file, reason);
  }
  if (rc == 0) rc = AcquireCredentials(c, reason);
  if (rc != 0) {
    Release(c);
    return rc;
  }
  *out = c;
  return 0;
}

bool OwnCertDates(const OsConfig* config, int64_t* not_before, int64_t* not_after) {
  if (config->own == nullptr) return false;
  *not_before = config->own_not_before;
  *not_after = config->own_not_after;
  return true;
}

void FreeConfig(OsConfig* config) {
  Release(config);
}

int MakeSession(OsConfig* config, const char* peer_name, OsSession** out, Reason reason) {
  if (peer_name != nullptr && std::strlen(peer_name) >= sizeof(OsSession::wanted)) {
    reason.Set("peer name longer than %u bytes",
               static_cast<unsigned>(sizeof(OsSession::wanted) - 1));
    return TLSE_ERR_ARG;
  }
  auto* s = new (std::nothrow) OsSession;
  if (s == nullptr) {
    reason.Set("out of memory");
    return TLSE_ERR_NOMEM;
  }
  s->role = config->role;
  if (peer_name != nullptr) {
    std::snprintf(s->wanted, sizeof s->wanted, "%s", peer_name);
    if (InetPtonA(AF_INET, peer_name, s->wanted_ip) == 1) {
      s->ip_wanted = true;
      s->wanted_ip_len = 4;
    } else if (InetPtonA(AF_INET6, peer_name, s->wanted_ip) == 1) {
      s->ip_wanted = true;
      s->wanted_ip_len = 16;
    } else {
      bool host = true;
      for (const char* p = peer_name; *p && host; ++p) {
        host = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
               *p == '-' || *p == '.' || *p == '_';
      }
      if (!host) {
        delete s;
        reason.Set("peer name %s is neither a host name nor an IP address", peer_name);
        return TLSE_ERR_ARG;
      }
    }
  }
  config->holds.fetch_add(1);
  s->config = config;
  *out = s;
  return 0;
}

void FreeSession(OsSession* s) {
  if (s == nullptr) return;
  if (s->have_ctx) DeleteSecurityContext(&s->ctx);
  Release(s->config);
  delete s;
}

size_t Feed(OsSession* s, const void* data, size_t size) {
  const size_t room = sizeof s->in - s->in_len;
  const size_t n = size < room ? size : room;
  std::memcpy(s->in + s->in_len, data, n);
  s->in_len += n;
  return n;
}

size_t Take(OsSession* s, void* buffer, size_t capacity) {
  auto* dst = static_cast<unsigned char*>(buffer);
  size_t given = 0;
  const size_t queued = s->out_len - s->out_off;
  const size_t n = queued < capacity ? queued : capacity;
  std::memcpy(dst, s->out + s->out_off, n);
  s->out_off += n;
  given += n;
  if (s->out_off == s->out_len) s->out_off = s->out_len = 0;
  if (given < capacity && s->out_len == 0 && !s->spill.empty()) {
    const size_t left = s->spill.size() - s->spill_off;
    const size_t m = left < capacity - given ? left : capacity - given;
    std::memcpy(dst + given, s->spill.data() + s->spill_off, m);
    s->spill_off += m;
    given += m;
    if (s->spill_off == s->spill.size()) {
      s->spill.clear();
      s->spill.shrink_to_fit();
      s->spill_off = 0;
    }
  }
  return given;
}

int Handshake(OsSession* s, Reason reason) {
  // Bounded: each step either uses input, makes output or asks for more.
  for (int steps = 0; !s->done && steps < 64; ++steps) {
    const int rc = Step(s, reason);
    if (rc != 1) return rc;
  }
  return s->done ? 0 : TLSE_WANT_INPUT;
}

int Write(OsSession* s, const void* data, size_t size, Reason reason) {
  if (!s->done) {
    const int rc = Handshake(s, reason);
    if (rc != 0) return rc;
  }
  const size_t overhead = s->sizes.cbHeader + s->sizes.cbTrailer;
  const size_t room = Room(s);
  if (room <= overhead) return TLSE_WANT_OUTPUT;
  size_t n = size;
  if (n > s->sizes.cbMaximumMessage) n = s->sizes.cbMaximumMessage;
  if (n > room - overhead) n = room - overhead;
  unsigned char* at = s->out + s->out_len;
  std::memcpy(at + s->sizes.cbHeader, data, n);
  SecBuffer b[4] = {{s->sizes.cbHeader, SECBUFFER_STREAM_HEADER, at},
                    {static_cast<ULONG>(n), SECBUFFER_DATA, at + s->sizes.cbHeader},
                    {s->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, at + s->sizes.cbHeader + n},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc d{SECBUFFER_VERSION, 4, b};
  const SECURITY_STATUS st = EncryptMessage(&s->ctx, 0, &d, 0);
  if (st != SEC_E_OK) return ContextFailure(s, st, "write", reason);
  s->out_len += b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
  return static_cast<int>(n);
}

int Read(OsSession* s, void* buffer, size_t capacity, Reason reason) {
  if (!s->done) {
    const int rc = Handshake(s, reason);
    if (rc != 0) return rc;
  }
  for (int records = 0; records < 64; ++records) {
    if (s->plain_len > s->plain_off) {
      const size_t left = s->plain_len - s->plain_off;
      const size_t n = left < capacity ? left : capacity;
      std::memcpy(buffer, s->plain + s->plain_off, n);
      s->plain_off += n;
      if (s->plain_off == s->plain_len) s->plain_off = s->plain_len = 0;
      return static_cast<int>(n);
    }
    if (s->peer_closed) return TLSE_CLOSED;
    if (s->in_len == 0) return TLSE_WANT_INPUT;
    SecBuffer b[4] = {{static_cast<ULONG>(s->in_len), SECBUFFER_DATA, s->in},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS st = DecryptMessage(&s->ctx, &d, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      if (s->in_len == sizeof s->in) {
        reason.Set("TLS read with the %s failed: a record larger than %d bytes", PeerWord(s->role),
                   TLSE_BUFFER_SIZE);
        return TLSE_ERR_PROTOCOL;
      }
      return TLSE_WANT_INPUT;
    }
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE && st != SEC_I_CONTEXT_EXPIRED) {
      return ContextFailure(s, st, "read", reason);
    }
    const SecBuffer* data = nullptr;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& x : b) {
      if (x.BufferType == SECBUFFER_DATA && data == nullptr) data = &x;
      if (x.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &x;
    }
    if (data != nullptr && data->cbBuffer > 0) {
      if (data->cbBuffer > sizeof s->plain) {
        reason.Set("TLS read with the %s failed: a record of %lu bytes of plaintext",
                   PeerWord(s->role), static_cast<unsigned long>(data->cbBuffer));
        return TLSE_ERR_PROTOCOL;
      }
      std::memcpy(s->plain, data->pvBuffer, data->cbBuffer);
      s->plain_off = 0;
      s->plain_len = data->cbBuffer;
    }
    if (extra != nullptr) {
      KeepExtra(s, *extra, true);
    } else {
      s->in_len = 0;
    }
    if (st == SEC_I_CONTEXT_EXPIRED) {
      s->peer_closed = true;
    } else if (st == SEC_I_RENEGOTIATE) {
      const int rc = PostHandshake(s, reason);
      if (rc < 0 && rc != TLSE_WANT_INPUT) return rc;
    }
  }
  return TLSE_WANT_INPUT;
}

int KeyUpdate(OsSession*, Reason reason) {
  // SChannel updates its keys on its own schedule and answers the peer's updates; it has no call
  // that starts one.
  reason.Set("SChannel cannot be asked to start a KeyUpdate");
  return TLSE_ERR_PROTOCOL;
}

int Close(OsSession* s, Reason reason) {
  if (!s->have_ctx) return 0;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer b{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
  SECURITY_STATUS st = ApplyControlToken(&s->ctx, &d);
  if (st != SEC_E_OK) return ContextFailure(s, st, "close", reason);
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc od{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  TimeStamp expiry;
  if (s->role == TLSE_CLIENT) {
    st = InitializeSecurityContextA(&s->config->cred, &s->ctx, nullptr, kClientFlags, 0, 0, nullptr,
                                    0, nullptr, &od, &attributes, &expiry);
  } else {
    st = AcceptSecurityContext(&s->config->cred, &s->ctx, nullptr, kServerFlags, 0, nullptr, &od,
                               &attributes, &expiry);
  }
  QueueToken(s, out);
  if (FAILED(st)) return ContextFailure(s, st, "close", reason);
  return 0;
}

bool HandshakeDone(const OsSession* s) {
  return s->done;
}

const char* PeerName(const OsSession* s) {
  return s->peer;
}

void Info(const OsSession* s, tlse_info* info) {
  if (!s->done) return;
  info->version = s->version;
  std::snprintf(info->cipher, sizeof info->cipher, "%s", s->cipher);
}

}  // namespace tlse
