// A client session of the engine over a real loopback connection, for the Windows build's test
// against an OpenSSL server on the host (wine_tls12_test.sh). It connects to 127.0.0.1:PORT,
// makes the handshake, sends one line of PAYLOAD bytes and expects it back reversed (what
// `openssl s_server -rev` answers), then closes. It prints one line:
//   rc=<code> peer=<name> version=<hex> echo=<ok|bad|none> reason=<the session's reason>
// Usage: wine_tls12_client PORT CA NAME PAYLOAD [CERT KEY]
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tlsengine.h"

namespace {

// Every wait ends by this bound.
constexpr DWORD kWaitMs = 10000;

bool Flush(tlse_session* s, SOCKET so) {
  char buffer[TLSE_BUFFER_SIZE];
  int n;
  while ((n = tlse_take(s, buffer, sizeof buffer)) > 0) {
    for (int off = 0; off < n;) {
      const int sent = send(so, buffer + off, n - off, 0);
      if (sent <= 0) return false;
      off += sent;
    }
  }
  return true;
}

// Receives once (within the bound) and feeds it all: false when the peer closed or was silent.
bool Fill(tlse_session* s, SOCKET so) {
  char buffer[16384];
  const int n = recv(so, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  for (int off = 0; off < n;) {
    const int fed = tlse_feed(s, buffer + off, static_cast<size_t>(n - off));
    if (fed < 0) return true;  // the error shows at the next call
    if (fed == 0) return false;
    off += fed;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: wine_tls12_client PORT CA NAME PAYLOAD [CERT KEY]\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  tlse_options o{};
  o.role = TLSE_CLIENT;
  o.ca_file = argv[2];
  o.cert_file = argc == 7 ? argv[5] : nullptr;
  o.key_file = argc == 7 ? argv[6] : nullptr;
  tlse_config* config = nullptr;
  char why[512];
  int rc = tlse_config_create(&o, &config, why, sizeof why);
  if (rc != 0) {
    std::printf("rc=%d peer= version=0 echo=none reason=%s\n", rc, why);
    return 0;
  }
  tlse_session* s = nullptr;
  rc = tlse_session_create(config, argv[3], &s, why, sizeof why);
  if (rc != 0) {
    std::printf("rc=%d peer= version=0 echo=none reason=%s\n", rc, why);
    tlse_config_free(config);
    return 0;
  }
  SOCKET so = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DWORD wait = kWaitMs;
  setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  if (connect(so, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("rc=connect peer= version=0 echo=none reason=no connection\n");
    return 1;
  }
  // Bounded: each turn uses input or gives up.
  for (int turn = 0; turn < 100; ++turn) {
    rc = tlse_handshake(s);
    if (!Flush(s, so)) break;
    if (rc != TLSE_WANT_INPUT && rc != TLSE_WANT_OUTPUT) break;
    if (rc == TLSE_WANT_INPUT && !Fill(s, so)) break;
  }
  char peer[256] = "";
  tlse_info info{};
  const char* echo = "none";
  if (rc == 0) {
    tlse_peer_name(s, peer, sizeof peer);
    tlse_session_info(s, &info);
    const size_t size = static_cast<size_t>(std::atoi(argv[4]));
    std::string line(size, 'x');
    for (size_t i = 0; i < size; ++i) line[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    line += '\n';
    size_t off = 0;
    for (int turn = 0; turn < 1000 && off < line.size() && rc == 0; ++turn) {
      const int n = tlse_write(s, line.data() + off, line.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      if (n < 0 && n != TLSE_WANT_OUTPUT) rc = n;
      if (!Flush(s, so)) rc = -1;
    }
    std::string got;
    char buffer[4096];
    for (int turn = 0; turn < 1000 && got.size() < line.size() && rc == 0; ++turn) {
      const int n = tlse_read(s, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else if (n == TLSE_WANT_INPUT) {
        if (!Fill(s, so)) break;
      } else {
        rc = n;
      }
      Flush(s, so);
    }
    const std::string reversed = std::string(line.rbegin() + 1, line.rend()) + "\n";
    echo = got == reversed ? "ok" : "bad";
    tlse_close(s);
    Flush(s, so);
  }
  std::printf("rc=%d peer=%s version=%x echo=%s reason=%s\n", rc, peer, info.version, echo,
              tlse_reason(s));
  shutdown(so, SD_SEND);
  closesocket(so);
  tlse_session_free(s);
  tlse_config_free(config);
  return 0;
}
