// The NNG echo server: a rep0 socket served by worker threads, each with its own context, that
// send every request back as its reply.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <string>
#include <thread>

#include "common.h"

namespace {
constexpr int kWorkers = 16;  // enough that 64 pipelined callers never wait for a free context

void Work(nng_socket sock) {
  nng_ctx ctx;
  nng_aio* aio;
  if (nng_ctx_open(&ctx, sock) != 0 || nng_aio_alloc(&aio, nullptr, nullptr) != 0) return;
  // Ends with the process.
  for (;;) {
    nng_ctx_recv(ctx, aio);
    nng_aio_wait(aio);
    if (nng_aio_result(aio) != 0) continue;
    nng_aio_set_msg(aio, nng_aio_get_msg(aio));
    nng_ctx_send(ctx, aio);
    nng_aio_wait(aio);
    if (nng_aio_result(aio) != 0) nng_msg_free(nng_aio_get_msg(aio));
  }
}
}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  nng_socket sock;
  if (nng_rep0_open(&sock) != 0) return 1;
  nng_socket_set_size(sock, NNG_OPT_RECVMAXSZ, 0);
  const std::string url = std::string("tcp://127.0.0.1:") + argv[1];
  if (nng_listen(sock, url.c_str(), nullptr, 0) != 0) return 1;
  for (int i = 0; i < kWorkers; ++i) std::thread(Work, sock).detach();
  bench::AnnounceReady();
  bench::WaitForStop(900);
}
