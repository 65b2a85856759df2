// The NNG transport: one req0 socket with one dialer (one TCP connection); each caller thread has
// its own context on it, so calls from several threads are in flight at once.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport.h"

namespace {

struct Caller {
  nng_ctx ctx;
  nng_aio* aio;
};

class NngTransport : public bench::Transport {
 public:
  bool Open(int port, int threads, bench::ReportFn) override {
    if (nng_req0_open(&sock_) != 0) return false;
    // No size limit (the default refuses messages above 1 MiB) and no resend inside a case.
    nng_socket_set_size(sock_, NNG_OPT_RECVMAXSZ, 0);
    nng_socket_set_ms(sock_, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    if (nng_dial(sock_, url.c_str(), nullptr, 0) != 0) return false;
    for (int i = 0; i < threads; ++i) {
      Caller c;
      if (nng_ctx_open(&c.ctx, sock_) != 0 || nng_aio_alloc(&c.aio, nullptr, nullptr) != 0) {
        return false;
      }
      nng_aio_set_timeout(c.aio, 30000);
      callers_.push_back(c);
    }
    return true;
  }

  bool Call(int thread, const uint8_t* in, size_t n, uint8_t* out) override {
    Caller& c = callers_[static_cast<size_t>(thread)];
    nng_msg* m;
    if (nng_msg_alloc(&m, 0) != 0 || nng_msg_append(m, in, n) != 0) return false;
    nng_aio_set_msg(c.aio, m);
    nng_ctx_send(c.ctx, c.aio);
    nng_aio_wait(c.aio);
    if (nng_aio_result(c.aio) != 0) {
      nng_msg_free(m);
      return false;
    }
    nng_ctx_recv(c.ctx, c.aio);
    nng_aio_wait(c.aio);
    if (nng_aio_result(c.aio) != 0) return false;
    nng_msg* r = nng_aio_get_msg(c.aio);
    const bool ok = nng_msg_len(r) == n;
    if (ok) std::memcpy(out, nng_msg_body(r), n);
    nng_msg_free(r);
    return ok;
  }

  std::string Sharing(int) const override {
    return "one req0 socket, one dialer (one TCP connection), one context per caller";
  }

 private:
  nng_socket sock_;
  std::vector<Caller> callers_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bench::Transport* bench_make_transport() {
  return new NngTransport;
}
