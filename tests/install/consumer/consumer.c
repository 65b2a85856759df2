/* consumer.c: a program outside the source tree that uses an installed rpcwire end to end.
 *
 * Usage: consumer PORT   (KVSTORE_FILE names settings with that port and desc "installed")
 * Exits 0 when the installed library works: argument checks, the proxy started with the
 * settings read through kvstore beside the library, and a real call to it on 127.0.0.1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rpcwire_proxy.h"

#if defined(_WIN32)
#include <windows.h>
static void sleep_ms(int ms) {
  Sleep((DWORD)ms);
}
#else
#include <time.h>
static void sleep_ms(int ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int port = atoi(argv[1]);
  if (rpcwire_get_param_count(NULL) != 0) return 10;
  if (create_rpcwire("1.2.3", 5, 1, -1) != NULL) return 11;

  if (proxy_init() != 0) return 12;
  ProxyInfo info;
  proxy_get_info(&info);
  /* Defaults (9999, "Local") here would mean kvstore was not found beside rpcwire. */
  if (info.port != port || strcmp(info.desc, "installed") != 0) {
    fprintf(stderr, "consumer: proxy settings %s:%u \"%s\"\n", info.ip, info.port, info.desc);
    proxy_deinit();
    return 13;
  }

  int rc = 14;
  CNetSocket* channel = create_rpcwire("127.0.0.1", (uint16_t)port, 1, -1);
  for (int i = 0; i < 500 && !rpcwire_is_connected(channel); ++i) sleep_ms(10);
  if (rpcwire_is_connected(channel)) {
    const unsigned char code[4] = {0x1f, 0xfc, 0xff, 0xff}; /* -993, ERR_NOT_CONNECTED */
    CNetFun* reply =
        rpc_wire(channel, "get_err_descs", code, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
    if (reply != NULL) {
      rc = rpcwire_get_param_count(reply) == 2 ? 0 : 15;
      free_rpcwire(reply);
    }
  }
  release_rpcwire(channel);
  proxy_deinit();
  if (rc == 0) printf("consumer: installed rpcwire works\n");
  return rc;
}
