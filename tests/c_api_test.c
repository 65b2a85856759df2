/* The public headers compiled as C, and a call between two channels through the shared library
 * alone: what a C application sees. */
#include <stdio.h>
#include <string.h>

#include "rpcwire.h"
#include "rpcwire_proxy.h"

#ifdef _WIN32
#include <windows.h>
static void SleepMs(int ms) {
  Sleep((DWORD)ms);
}
static unsigned Pid(void) {
  return (unsigned)GetCurrentProcessId();
}
#else
#include <time.h>
#include <unistd.h>
static unsigned Pid(void) {
  return (unsigned)getpid();
}
static void SleepMs(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Replies with the sum of two ints and the name it was called by. */
static int Add(CNetFun* rec, const char* name, void* user_data) {
  int a = 0, b = 0, sum;
  int* calls = (int*)user_data;
  ++*calls;
  if (rpcwire_pop_param(rec, &a, 4, &b, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0) != 0) return -5;
  sum = a + b;
  return rpcwire_push_param(rec, &sum, 4, name, (int)strlen(name) + 1, NULL, 0, NULL, 0, NULL, 0,
                            NULL, 0);
}

static int WaitConnected(CNetSocket* ch) {
  int i;
  for (i = 0; i < 500 && !rpcwire_is_connected(ch); ++i) SleepMs(10);
  return rpcwire_is_connected(ch);
}

int main(void) {
  /* Records cross the interface as documented. */
  CHECK(sizeof(ProxyInfo) == 52);
  CHECK(sizeof(PeerAddr) == 18);
  CHECK(rpcwire_get_param_count(NULL) == 0);
  CHECK(rpc_wire_run(NULL) == ERR_STATE);
  CHECK(create_rpcwire("not an address", 1, 1, -1) == NULL);

  {
    /* A port from the high range chosen by process, so parallel runs do not meet; the next
       candidates when another socket holds it (the range overlaps the ephemeral ports). */
    uint16_t port = 0;
    int calls = 0;
    int a = 20, b = 22, sum = 0;
    char name[257] = {0};
    CNetSocket* server = NULL;
    for (unsigned k = 0; k < 20 && server == NULL; ++k) {
      port = (uint16_t)(40000u + (Pid() + 997u * k) % 20000u);
      server = create_rpcwire("127.0.0.1", port, 0, -1);
    }
    CNetSocket* client = create_rpcwire("127.0.0.1", port, 1, -1);
    CNetFun* rec;
    CHECK(server != NULL && client != NULL);
    CHECK(regist_rpcwire_fun(server, Add, &calls) == 0);
    CHECK(WaitConnected(client));
    rec = rpc_wire(client, "add", &a, 4, &b, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
    CHECK(rec != NULL);
    if (rec != NULL) {
      CHECK(get_rpcwire(rec) == client);
      CHECK(rpcwire_get_param_count(rec) == 2);
      CHECK(rpcwire_pop_param(rec, &sum, 4, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0) == 0);
      CHECK(rpcwire_pop_string(rec, name, NULL, NULL, NULL, NULL, NULL) == 0);
      CHECK(free_rpcwire(rec) == 0);
    }
    CHECK(sum == 42);
    CHECK(strcmp(name, "add") == 0);
    /* A failing result: no record comes back, the callback ran once more. */
    CHECK(rpc_wire(client, "add", NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0) == NULL);
    CHECK(calls == 2);
    release_rpcwire(client);
    release_rpcwire(server);
  }
  if (failures == 0) printf("c_api_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
