/* subscriber.c: subscribes to a proxy's message bridge and prints the messages that come.
 *
 * Usage: subscriber [PORT [COUNT]]   (defaults: 9999, 1; the proxy on 127.0.0.1)
 * Send one with `rpcwire send-message 127.0.0.1:9999 hello 42`. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_os.h"
#include "rpcwire.h"

static atomic_int received;

/* The proxy delivers each message by calling "send_messages" on our channel: a text with its
   NUL and a 4-byte little-endian value. We answer with one 4-byte integer, 0. */
static int on_call(CNetFun* rec, const char* name, void* user_data) {
  (void)user_data;
  if (strcmp(name, "send_messages") != 0) return ERR_UNSUPPORTED;
  char text[257] = {0};
  unsigned char v[4];
  if (rpcwire_pop_param(rec, text, 256, v, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0) != 0) {
    return ERR_FAILED;
  }
  printf("subscriber: message \"%s\" %d\n", text,
         (int32_t)(v[0] | v[1] << 8 | v[2] << 16 | (uint32_t)v[3] << 24));
  fflush(stdout);
  const unsigned char zero[4] = {0};
  rpcwire_push_param(rec, zero, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
  atomic_fetch_add(&received, 1);
  return 0;
}

/* Calls a bridge function without parameters; its answer is one integer, negative on failure. */
static int call_bridge(CNetSocket* channel, const char* name) {
  CNetFun* reply = rpc_wire(channel, name, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
  if (reply == NULL) return ERR_FAILED;
  unsigned char r[4] = {0};
  rpcwire_pop_param(reply, r, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
  free_rpcwire(reply);
  return (int32_t)(r[0] | r[1] << 8 | r[2] << 16 | (uint32_t)r[3] << 24);
}

int main(int argc, char** argv) {
  if (answer_help(argc, argv,
                  "Usage: subscriber [PORT [COUNT]]\n"
                  "Subscribes to the message bridge of the proxy at 127.0.0.1:PORT (default 9999) "
                  "and prints\n"
                  "COUNT (default 1) messages, e.g. those of `rpcwire send-message 127.0.0.1:9999 "
                  "hi 1`.\n")) {
    return 0;
  }
  const int port = argc > 1 ? atoi(argv[1]) : 9999;
  const int count = argc > 2 ? atoi(argv[2]) : 1;
  CNetSocket* channel = create_rpcwire("127.0.0.1", (uint16_t)(port > 0 ? port : 9999), 1, -1);
  if (channel == NULL) return 2;
  /* The callback comes first: the proxy may deliver as soon as we are subscribed. */
  regist_rpcwire_fun(channel, on_call, NULL);
  if (!wait_connected(channel, 5000) || call_bridge(channel, "regist_message") < 0) {
    fprintf(stderr, "subscriber: cannot subscribe at 127.0.0.1:%d\n", port);
    release_rpcwire(channel);
    return 3;
  }
  printf("subscriber: subscribed, waiting for %d message(s)\n", count);
  fflush(stdout);

  for (int waited = 0; atomic_load(&received) < count && waited < 60000; waited += 20) {
    sleep_ms(20);
  }
  call_bridge(channel, "unregist_message"); /* leave the bridge before the channel goes */
  release_rpcwire(channel);
  return atomic_load(&received) >= count ? 0 : 1;
}
