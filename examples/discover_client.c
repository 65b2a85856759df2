/* discover_client.c: finds a proxy with a UDP probe, then calls its "add" (see proxy_service.c).
 *
 * Usage: discover_client [ADDRESS]   (default 127.0.0.1, this host) */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Sockets are the one part that differs by OS; Winsock must come before <windows.h>. */
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#define closesocket close
#endif

#include "example_os.h"
#include "rpcwire_proxy.h"

int main(int argc, char** argv) {
  if (answer_help(argc, argv,
                  "Usage: discover_client [ADDRESS]\n"
                  "Probes UDP port 30001 of ADDRESS (default 127.0.0.1, this host) for a proxy, "
                  "then calls\n"
                  "its \"add\" function (see proxy_service).\n")) {
    return 0;
  }
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
#if defined(_WIN32)
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  DWORD wait = 1000; /* Winsock takes the receive timeout in milliseconds... */
#else
  struct timeval wait = {1, 0}; /* ...POSIX as a timeval */
#endif
  /* The probe is any 4-byte number; the proxy answers with a ProxyInfo (rpcwire_proxy.h): desc,
     ip, its TCP port and an echo (low 16 bits + high 16 bits of the probe), all little-endian. */
  const uint32_t probe = 0x2A0007u;
  const unsigned char out[RPCWIRE_PROBE_SIZE] = {probe & 0xFF, (probe >> 8) & 0xFF,
                                                 (probe >> 16) & 0xFF, probe >> 24};
  unsigned char in[RPCWIRE_PROBE_REPLY_SIZE];
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(RPCWIRE_DISCOVERY_PORT);
  to.sin_addr.s_addr = inet_addr(host);

  int s = (int)socket(AF_INET, SOCK_DGRAM, 0);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&wait, sizeof wait);
  sendto(s, (const char*)out, sizeof out, 0, (struct sockaddr*)&to, sizeof to);
  const int n = (int)recv(s, (char*)in, sizeof in, 0);
  closesocket(s);
  const uint16_t echo = (uint16_t)((probe & 0xFFFF) + (probe >> 16));
  const size_t at = offsetof(ProxyInfo, timeout);
  if (n != RPCWIRE_PROBE_REPLY_SIZE || (in[at] | in[at + 1] << 8) != echo) {
    fprintf(stderr, "discover_client: no proxy answered at %s\n", host);
    return 1;
  }
  ProxyInfo info; /* the reply has the layout of ProxyInfo, with the echo in place of timeout */
  memcpy(&info, in, sizeof info);
  info.desc[RPCWIRE_DESC_SIZE - 1] = info.ip[RPCWIRE_IP_SIZE - 1] = '\0';
  /* "0.0.0.0" means the proxy accepts on every address, so reach it where it answered. */
  const char* ip = strcmp(info.ip, "0.0.0.0") == 0 ? host : info.ip;
  printf("discover_client: found \"%s\" at %s:%u\n", info.desc, ip, info.port);

  CNetSocket* channel = create_rpcwire(ip, info.port, 1, -1);
  if (channel == NULL || !wait_connected(channel, 5000)) {
    fprintf(stderr, "discover_client: cannot connect to %s:%u\n", ip, info.port);
    release_rpcwire(channel);
    return 3;
  }
  const unsigned char two[4] = {2, 0, 0, 0}, forty[4] = {40, 0, 0, 0};
  CNetFun* reply = rpc_wire(channel, "add", two, 4, forty, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
  unsigned char sum[4] = {0};
  if (reply != NULL) {
    rpcwire_pop_param(reply, sum, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
    free_rpcwire(reply);
  }
  release_rpcwire(channel);
  if (reply == NULL) {
    fprintf(stderr, "discover_client: add failed (does the proxy serve it?)\n");
    return 1;
  }
  printf("discover_client: add(2, 40) = %d\n", sum[0] | sum[1] << 8 | sum[2] << 16 | sum[3] << 24);
  return 0;
}
