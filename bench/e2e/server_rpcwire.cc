// The rpcwire echo server: one server channel whose callback returns the request's parameter.
#include <cstring>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "common.h"
#include "rpcwire.h"

namespace {

int Serve(CNetFun* rec, const char* name, void*) {
  // "allocs" is the one reserved name, the one the client's ServerAllocs calls; every other name
  // is echoed. The count is read before the reply is pushed, so that push is not part of it.
  if (std::strcmp(name, "allocs") == 0) {
    const uint64_t n = bench::HeapNow().allocs;
    return rpcwire_push_param(rec, &n, sizeof n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0);
  }
  // Grown once per pool thread, so a warm server allocates nothing of its own per call.
  thread_local std::vector<uint8_t> buf;
  const int n = rpcwire_get_cur_param_size(rec);
  // The buffer never shrinks: after a 100-byte call a 40-byte one leaves it at 100, so n and not
  // buf.size() gives the payload length. An empty request skips the pop and is answered with zero
  // bytes.
  if (static_cast<size_t>(n) > buf.size()) buf.resize(static_cast<size_t>(n));
  if (n > 0 && rpcwire_pop_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                 nullptr, 0) != 0) {
    return ERR_FAILED;
  }
  return rpcwire_push_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  const bench::HeapCount h0 = bench::HeapNow();
  CNetSocket* s = create_rpcwire("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])), 0, -1);
  if (s == nullptr) return 1;
  regist_rpcwire_fun(s, Serve, nullptr);
  bench::AnnounceReady();
  const auto t0 = bench::Clock::now();
  // Running out of the 15 seconds is not an error: the second snapshot is taken anyway and the
  // server keeps running.
  while (!rpcwire_is_connected(s) && bench::SecondsSince(t0) < 15) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Taken here and not at stop, so that the printed differences leave out what the later load
  // allocates.
  const bench::HeapCount h1 = bench::HeapNow();
  bench::WaitForStop(900, [&] {
    std::printf("SERVER server_idle_channel_heap_bytes %llu\n",
                static_cast<unsigned long long>(h1.bytes - h0.bytes));
    std::printf("SERVER server_idle_channel_live_bytes %lld\n",
                static_cast<long long>(h1.live_bytes - h0.live_bytes));
  });
}
