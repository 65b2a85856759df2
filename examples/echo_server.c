/* echo_server.c: waits on a channel for one client and answers its "echo" calls with their text.
 *
 * Usage: echo_server [PORT [CALLS]]   (defaults: 7000, 1)
 * Run echo_client in another terminal. The server leaves after CALLS calls or 60 seconds. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_os.h"
#include "rpcwire.h"

static atomic_int calls_served;

/* The process callback: the library runs it on one of its pool threads for every incoming call.
   It pops the request's parameters and pushes the reply's onto the same record; its result goes
   back to the caller, who sees the reply's parameters only when the result is 0. */
static int serve(CNetFun* rec, const char* name, void* user_data) {
  (void)user_data;
  if (strcmp(name, "echo") != 0) return ERR_UNSUPPORTED;
  char text[257]; /* pop_string copies up to 256 bytes and always adds a NUL */
  if (rpcwire_pop_string(rec, text, NULL, NULL, NULL, NULL, NULL) != 0) return ERR_FAILED;
  printf("echo_server: echo(\"%s\")\n", text);
  fflush(stdout);
  rpcwire_push_string(rec, text, NULL, NULL, NULL, NULL, NULL);
  atomic_fetch_add(&calls_served, 1);
  return 0;
}

int main(int argc, char** argv) {
  if (answer_help(
          argc, argv,
          "Usage: echo_server [PORT [CALLS]]\n"
          "Waits on 127.0.0.1:PORT (default 7000) for one echo_client, answers CALLS (default 1)\n"
          "calls of \"echo\" with their own parameters, then exits.\n")) {
    return 0;
  }
  const int port = argc > 1 ? atoi(argv[1]) : 7000;
  const int calls = argc > 2 ? atoi(argv[2]) : 1;
  if (port <= 0 || port > 65535 || calls <= 0) {
    fprintf(stderr, "usage: echo_server [PORT [CALLS]]\n");
    return 2;
  }

  /* client = 0: this channel waits at 127.0.0.1:PORT for one peer; -1: never resend calls. */
  CNetSocket* channel = create_rpcwire("127.0.0.1", (uint16_t)port, 0, -1);
  if (channel == NULL) {
    fprintf(stderr, "echo_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  /* Register the callback before a client can come, so no call finds nobody answering. */
  regist_rpcwire_fun(channel, serve, NULL);
  printf("echo_server: waiting on 127.0.0.1:%d\n", port);
  fflush(stdout);

  /* The channel serves on its own threads; this one only watches, for at most 60 seconds. */
  int waited = 0;
  while (atomic_load(&calls_served) < calls && waited < 60000) {
    sleep_ms(20);
    waited += 20;
  }
  /* Let the client read its last reply and hang up before the channel goes (at most 2 s). */
  for (int i = 0; i < 100 && rpcwire_is_connected(channel); ++i) sleep_ms(20);

  release_rpcwire(channel); /* stops its threads and waits for callbacks still running */
  printf("echo_server: served %d call(s)\n", atomic_load(&calls_served));
  return atomic_load(&calls_served) >= calls ? 0 : 1;
}
