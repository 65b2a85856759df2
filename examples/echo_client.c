/* echo_client.c: connects a channel to echo_server and makes two calls, the short way and the long.
 *
 * Usage: echo_client [PORT [TEXT]]   (defaults: 7000, "hello") */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_os.h"
#include "rpcwire.h"

int main(int argc, char** argv) {
  if (answer_help(
          argc, argv,
          "Usage: echo_client [PORT [TEXT]]\n"
          "Calls \"echo\" with TEXT (default \"hello\", at most 256 bytes) on the echo_server at\n"
          "127.0.0.1:PORT (default 7000) and prints the answer.\n")) {
    return 0;
  }
  const int port = argc > 1 ? atoi(argv[1]) : 7000;
  const char* text = argc > 2 ? argv[2] : "hello";
  if (port <= 0 || port > 65535 || strlen(text) > 256) {
    fprintf(stderr, "usage: echo_client [PORT [TEXT of at most 256 bytes]]\n");
    return 2;
  }

  /* client = 1: connect to 127.0.0.1:PORT. The call returns at once; the channel's own thread
     connects (and reconnects after a loss), so wait for it, but not for ever. */
  CNetSocket* channel = create_rpcwire("127.0.0.1", (uint16_t)port, 1, -1);
  if (channel == NULL || !wait_connected(channel, 5000)) {
    fprintf(stderr, "echo_client: cannot connect to 127.0.0.1:%d\n", port);
    release_rpcwire(channel);
    return 3;
  }

  /* The short way: up to six (pointer, length) parameters; a record comes back only when the
     call's result is 0. The text travels with its NUL so the server can pop it as a string.
     Note: rpc_wire waits without a time limit while the channel stays connected. */
  CNetFun* reply = rpc_wire(channel, "echo", text, (int)strlen(text) + 1, NULL, 0, NULL, 0, NULL, 0,
                            NULL, 0, NULL, 0);
  if (reply == NULL) {
    fprintf(stderr, "echo_client: echo failed\n");
    release_rpcwire(channel);
    return 1;
  }
  char answer[257];
  rpcwire_pop_string(reply, answer, NULL, NULL, NULL, NULL, NULL);
  printf("echo_client: echo(\"%s\") -> \"%s\"\n", text, answer);
  free_rpcwire(reply); /* every record from rpc_wire or malloc_rpcwire goes back like this */

  /* The long way: take a record, push parameters, run it and see the result code. The server
     knows no "shout", so the result is its ERR_UNSUPPORTED (a negative code of rpcwire.h). */
  CNetFun* rec = malloc_rpcwire(channel, "shout");
  int result = ERR_NOT_CONNECTED;
  if (rec != NULL) {
    rpcwire_push_string(rec, text, NULL, NULL, NULL, NULL, NULL);
    result = rpc_wire_run(rec);
    free_rpcwire(rec);
  }
  printf("echo_client: shout -> result %d%s\n", result,
         result == ERR_UNSUPPORTED ? " (ERR_UNSUPPORTED, as expected)" : "");

  release_rpcwire(channel);
  return strcmp(answer, text) == 0 && result == ERR_UNSUPPORTED ? 0 : 1;
}
