// Prototype for encrypted channels: rpcwire's frames echoed over loopback TCP in the clear and
// inside TLS 1.3 (OpenSSL, optionally with a client certificate), next to a real rpcwire channel,
// to measure what TLS would cost a channel: small-call round trip and 64 MiB throughput.
//
// Not a test and not built by default: configure with -DRPCWIRE_BUILD_BENCH=ON
// -DRPCWIRE_BENCH_TLS=ON. Every server runs on a thread of this process on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tls_bench.h"

using namespace tlsbench;  // NOLINT: this program is the benchmark

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void DieTls(const char* what) {
  ERR_print_errors_fp(stderr);
  tlsbench::Die(what);
}

// ---- Frames, laid out as rpcwire lays them: header, name, parameters, trailer -----------------

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr size_t kHeader = 20;

// A one-parameter "echo" request with `payload` bytes, written into `out`.
void BuildFrame(std::vector<uint8_t>& out, size_t payload, uint16_t active) {
  const char name[] = "echo";
  const uint32_t len = static_cast<uint32_t>(kHeader + 4 + 4 + payload);
  out.assign(len + 4, 0x5A);
  uint8_t* p = out.data();
  Put16(p, 0);
  Put16(p + 2, 4);
  Put16(p + 4, active);
  Put16(p + 6, 1);
  Put32(p + 8, len);
  Put32(p + 12, 0);
  Put32(p + 16, 1);
  std::memcpy(p + kHeader, name, 4);
  Put32(p + kHeader + 4, static_cast<uint32_t>(payload));
  Put32(p + len, len + 1 + 0 + 0);  // len + paramcnt + id + result
}

// ---- One stream: a plain socket or a TLS session over it ---------------------------------------

struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;

  bool Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
      const long w = ssl != nullptr ? SSL_write(ssl, p, chunk) : ::send(fd, p, chunk, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Read(uint8_t* p, size_t n) {
    while (n > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
      const long r = ssl != nullptr ? SSL_read(ssl, p, chunk) : ::recv(fd, p, chunk, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // One whole frame into buf (grown as needed); false at the end of the stream.
  bool ReadFrame(std::vector<uint8_t>& buf) {
    if (buf.size() < kHeader) buf.resize(kHeader);
    if (!Read(buf.data(), kHeader)) return false;
    const uint32_t len = Get32(buf.data() + 8);
    if (len < kHeader || len > 200000000u) return false;
    if (buf.size() < len + 4u) buf.resize(len + 4u);
    return Read(buf.data() + kHeader, len + 4 - kHeader);
  }
  void Close() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Listen(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
    DieTls("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// ---- TLS: a throw-away CA-less self-signed certificate for each side ---------------------------

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Identity MakeIdentity(const char* cn) {
  Identity id;
  id.key = EVP_EC_gen("P-256");
  if (id.key == nullptr) DieTls("key");
  id.cert = X509_new();
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 3600);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0) DieTls("sign");
  return id;
}

// A context that speaks TLS 1.3 only, presents `self` and trusts exactly `peer` (when given).
SSL_CTX* MakeContext(bool server, const Identity& self, const Identity* peer, bool want_peer_cert) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Large frames: let one record carry 16 KiB and do not ask for partial writes.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Read whole chunks of ciphertext, as the channel would with one sys_Recv into a memory BIO,
  // instead of a record header and a record body in two reads.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (self.cert != nullptr) {
    SSL_CTX_use_certificate(ctx, self.cert);
    SSL_CTX_use_PrivateKey(ctx, self.key);
  }
  if (peer != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), peer->cert);
    SSL_CTX_set_verify(
        ctx, want_peer_cert ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
        nullptr);
  }
  return ctx;
}

// ---- The three systems under test --------------------------------------------------------------

enum class Mode { kPlain, kTls, kMutualTls };

Result RunFramed(Mode mode) {
  const Identity server_id = MakeIdentity("rpcwire-proxy");
  const Identity client_id = MakeIdentity("rpcwire-peer");
  const bool tls = mode != Mode::kPlain;
  const bool mutual = mode == Mode::kMutualTls;
  SSL_CTX* server_ctx =
      tls ? MakeContext(true, server_id, mutual ? &client_id : nullptr, mutual) : nullptr;
  SSL_CTX* client_ctx =
      tls ? MakeContext(false, mutual ? client_id : Identity{}, &server_id, false) : nullptr;

  uint16_t port = 0;
  const int listener = Listen(&port);
  std::thread server([&] {
    Stream s;
    s.fd = ::accept(listener, nullptr, nullptr);
    NoDelay(s.fd);
    if (tls) {
      s.ssl = SSL_new(server_ctx);
      SSL_set_fd(s.ssl, s.fd);
      if (SSL_accept(s.ssl) != 1) DieTls("server handshake");
    }
    std::vector<uint8_t> buf;
    while (s.ReadFrame(buf)) {
      Put16(buf.data() + 4, 0);  // the reply: same frame, marked as a reply
      const uint32_t len = Get32(buf.data() + 8);
      if (!s.Write(buf.data(), len + 4)) break;
    }
    s.Close();
  });

  Result r;
  Stream c;
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  const auto t0 = Clock::now();
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) DieTls("connect");
  NoDelay(c.fd);
  if (tls) {
    c.ssl = SSL_new(client_ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_tlsext_host_name(c.ssl, "rpcwire-proxy");
    if (SSL_connect(c.ssl) != 1) DieTls("client handshake");
  }
  r.handshake_ms = Us(Clock::now() - t0) / 1000;
  if (tls) r.cipher = SSL_get_cipher_name(c.ssl);

  std::vector<uint8_t> request, reply;
  BuildFrame(request, kSmall, 1);
  std::vector<double> times;
  times.reserve(kCalls);
  double cpu0 = 0;
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto s = Clock::now();
    if (!c.Write(request.data(), request.size()) || !c.ReadFrame(reply)) DieTls("small call");
    if (i >= kWarmup) times.push_back(Us(Clock::now() - s));
    if (i + 1 == kWarmup) cpu0 = CpuUs();
  }
  r.cpu_us_per_call = (CpuUs() - cpu0) / kCalls;
  std::sort(times.begin(), times.end());
  r.p50_us = times[times.size() / 2];
  r.p99_us = times[times.size() * 99 / 100];

  BuildFrame(request, kLarge, 1);
  std::vector<double> rtts;
  double cpu1 = 0;
  for (int i = 0; i < kLargeRounds + 1; ++i) {
    if (i == 1) cpu1 = CpuUs();
    const auto s = Clock::now();
    if (!c.Write(request.data(), request.size()) || !c.ReadFrame(reply)) DieTls("large call");
    if (i > 0) rtts.push_back(Us(Clock::now() - s) / 1000);
  }
  r.cpu_ms_per_mib = (CpuUs() - cpu1) / 1000 / (kLargeRounds * (kLarge >> 20));
  std::sort(rtts.begin(), rtts.end());
  r.rtt64_ms = rtts[rtts.size() / 2];
  r.mb_per_s = 2.0 * kLarge / (r.rtt64_ms / 1000) / 1e6;

  c.Close();
  server.join();
  ::close(listener);
  for (SSL_CTX* ctx : {server_ctx, client_ctx}) SSL_CTX_free(ctx);
  for (const Identity& id : {server_id, client_id}) {
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
  }
  return r;
}

void Print(const char* name, const Result& r, bool handshake) {
  std::printf("| %-30s | %8.1f | %8.1f | %8.2f | %8.0f | %8.1f | %8.2f | %s | %s |\n", name,
              r.p50_us, r.p99_us, r.cpu_us_per_call, r.mb_per_s, r.rtt64_ms, r.cpu_ms_per_mib,
              handshake ? std::to_string(r.handshake_ms).substr(0, 5).c_str() : "–",
              r.cipher != nullptr ? r.cipher : "–");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::printf("%s, TLS 1.3 only, P-256 certificates, default cipher suites\n",
              OpenSSL_version(OPENSSL_VERSION));
  std::printf("| %-30s | %8s | %8s | %8s | %8s | %8s | %8s | %s | %s |\n", "system", "p50 µs",
              "p99 µs", "CPU µs/call", "MB/s", "64MiB ms", "CPU ms/MiB", "connect+handshake ms",
              "cipher");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  // The channel's own TLS takes its material from files: a test CA made by the script (argv[2]
  // names the source tree) and the settings files of the two channels naming it.
  std::string tls_dir;
  if (argc > 2) {
    char dir[] = "/tmp/tls_echo.XXXXXX";
    if (::mkdtemp(dir) == nullptr) tlsbench::Die("temp dir");
    tls_dir = dir;
    const std::string cmd =
        "bash '" + std::string(argv[2]) + "/scripts/make-test-ca.sh' '" + tls_dir + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) tlsbench::Die("make-test-ca.sh");
    for (const char* side : {"listener", "client"}) {
      FILE* f = std::fopen((tls_dir + "/" + side + ".ini").c_str(), "w");
      if (f == nullptr) tlsbench::Die("settings file");
      if (side[0] == 'l')
        std::fprintf(f, "[tls]\ncert = %s/server.pem\nkey = %s/server.key\n", dir, dir);
      else
        std::fprintf(f, "[tls]\nca = %s/ca.pem\n", dir);
      std::fclose(f);
    }
  }
  for (int run = 0; run < runs; ++run) {
    Print("rpcwire channel (plain)", RunChannel(nullptr), true);
    if (!tls_dir.empty()) Print("rpcwire channel (TLS 1.3)", RunChannel(tls_dir.c_str()), true);
    Print("framed TCP (plain)", RunFramed(Mode::kPlain), true);
    Print("framed TLS 1.3", RunFramed(Mode::kTls), true);
    Print("framed TLS 1.3 + client cert", RunFramed(Mode::kMutualTls), true);
  }
  return 0;
}
