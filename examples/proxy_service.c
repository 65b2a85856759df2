/* proxy_service.c: runs the proxy service and registers an "add" function that any peer can call.
 *
 * Usage: proxy_service [SECONDS]   (default 60; Ctrl-C stops it sooner)
 * Settings come from the file named by KVSTORE_FILE, section [proxy]: port (9999), ip (0.0.0.0),
 * desc ("Local"). For a loopback-only try, use a file with "ip = 127.0.0.1". Then run
 * discover_client, or `rpcwire call 127.0.0.1:9999 add i32:2 i32:40`. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "example_os.h"
#include "rpcwire_proxy.h"

static volatile sig_atomic_t stop;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

/* A handler of the proxy: pop the request's parameters, push the reply's, return 0 for success.
   Handlers run on the proxy's pool threads, several at once, so they keep no shared state. */
static int add(CNetFun* rec) {
  unsigned char a[4], b[4]; /* integers travel as 4 little-endian bytes */
  if (rpcwire_pop_param(rec, a, 4, b, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0) != 0) {
    return ERR_FAILED;
  }
  const uint32_t x = a[0] | a[1] << 8 | a[2] << 16 | (uint32_t)a[3] << 24;
  const uint32_t y = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
  const uint32_t sum = x + y;
  const unsigned char out[4] = {sum & 0xFF, (sum >> 8) & 0xFF, (sum >> 16) & 0xFF, sum >> 24};
  printf("proxy_service: add(%d, %d) = %d\n", (int32_t)x, (int32_t)y, (int32_t)sum);
  fflush(stdout);
  return rpcwire_push_param(rec, out, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
}

int main(int argc, char** argv) {
  if (answer_help(argc, argv,
                  "Usage: proxy_service [SECONDS]\n"
                  "Runs the proxy service for SECONDS (default 60; Ctrl-C stops it sooner)\n"
                  "and serves \"add\". Settings come from the file named by KVSTORE_FILE,\n"
                  "section [proxy]; without one the proxy listens on every interface\n"
                  "(ip 0.0.0.0), port 9999. For this host only, use a file with\n"
                  "  [proxy]\n"
                  "  ip = 127.0.0.1\n")) {
    return 0;
  }
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  /* Binds the TCP port of the settings and UDP port 30001 for discovery: one proxy per host. */
  if (proxy_init() != 0) {
    fprintf(stderr, "proxy_service: cannot start (is another proxy running on this host?)\n");
    return 1;
  }
  /* The four built-in functions are there already; ours joins them under its name. */
  if (proxy_regist_fun("add", add) != 0) {
    proxy_deinit();
    return 1;
  }
  ProxyInfo info;
  proxy_get_info(&info);
  printf("proxy_service: \"%s\" on %s:%u serves add\n", info.desc, info.ip, info.port);
  fflush(stdout);

  /* The proxy works on its own threads; this one reports the number of peers as it changes. */
  int peers = 0;
  for (int waited = 0; !stop && waited < seconds * 1000; waited += 100) {
    const int now = get_connected_list(NULL, 0); /* NULL: just count them */
    if (now != peers) printf("proxy_service: %d peer(s) connected\n", now);
    fflush(stdout);
    peers = now;
    sleep_ms(100);
  }

  proxy_deinit(); /* disconnects every peer and forgets the registrations */
  printf("proxy_service: stopped\n");
  return 0;
}
