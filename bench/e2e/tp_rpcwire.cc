// The rpcwire transport: one client channel shared by every caller thread.
#include <cstring>
#include <thread>

#include "alloc_count.h"
#include "common.h"
#include "rpcwire.h"
#include "transport.h"

namespace {

class RpcwireTransport : public bench::Transport {
 public:
  bool Open(int port, int threads, bench::ReportFn report) override {
    // The snapshots split the cost: h0 to h1 covers creating and connecting the channel, h1 to h2
    // the first call. Moving the trial call before h1 would blend the two.
    const bench::HeapCount h0 = bench::HeapNow();
    channel_ = create_rpcwire("127.0.0.1", static_cast<uint16_t>(port), 1, -1);
    if (channel_ == nullptr) return false;
    const auto t0 = bench::Clock::now();
    // Polls every 200 microseconds, as a created channel need not be connected yet; after 10
    // seconds Open fails.
    while (!rpcwire_is_connected(channel_)) {
      if (bench::SecondsSince(t0) > 10) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const bench::HeapCount h1 = bench::HeapNow();
    report("idle_channel_heap_bytes", static_cast<double>(h1.bytes - h0.bytes));
    report("idle_channel_live_bytes", static_cast<double>(h1.live_bytes - h0.live_bytes));
    report("idle_channel_allocs", static_cast<double>(h1.allocs - h0.allocs));
    // What the first call adds: the record it takes is prepared on first use.
    uint8_t in[16] = {}, out[16];
    // A real echo of 16 zero bytes, so Open also fails when the server connects but does not
    // answer properly.
    if (!Call(0, in, sizeof in, out)) return false;
    const bench::HeapCount h2 = bench::HeapNow();
    report("first_call_live_bytes", static_cast<double>(h2.live_bytes - h1.live_bytes));
    return true;
  }

  // The size travels as an int, so n must not exceed INT_MAX. A null record means the call failed
  // and there is nothing to free.
  bool Call(int, const uint8_t* in, size_t n, uint8_t* out) override {
    CNetFun* rec = rpc_wire(channel_, "echo", in, static_cast<int>(n), nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, 0, nullptr, 0);
    if (rec == nullptr) return false;
    // The size test comes first and short-circuits, so a reply of the wrong length is never popped
    // into out.
    const bool ok = rpcwire_get_cur_param_size(rec) == static_cast<int>(n) &&
                    rpcwire_pop_param(rec, out, static_cast<int>(n), nullptr, 0, nullptr, 0,
                                      nullptr, 0, nullptr, 0, nullptr, 0) == 0;
    // The record is released only after its parameter has been copied out, and on failure as well
    // as success.
    free_rpcwire(rec);
    return ok;
  }

  // Sends no parameter; the server's callback recognises the name and pushes its raw 64-bit
  // allocation count, which is popped straight into *count.
  bool ServerAllocs(uint64_t* count) override {
    CNetFun* rec = rpc_wire(channel_, "allocs", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, 0);
    if (rec == nullptr) return false;
    const bool ok = rpcwire_pop_param(rec, count, sizeof *count, nullptr, 0, nullptr, 0, nullptr, 0,
                                      nullptr, 0, nullptr, 0) == 0;
    free_rpcwire(rec);
    return ok;
  }

  // Reports the current total, not a difference from the snapshots taken in Open.
  void AfterCase(bench::ReportFn report) override {
    // Everything the channel holds once its records have carried this case's calls.
    report("client_live_heap_bytes", static_cast<double>(bench::HeapNow().live_bytes));
  }

  std::string Sharing(int threads) const override {
    return "one channel (one TCP connection); each caller takes one of its 64 caller records";
  }

 private:
  // Set by Open and used unchecked by the calls, so Open must have succeeded before them.
  CNetSocket* channel_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bench::Transport* bench_make_transport() {
  return new RpcwireTransport;
}
