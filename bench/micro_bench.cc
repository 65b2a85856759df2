// White-box micro benchmarks of the call record and the channel: parameters, frame building,
// frame parsing and the receive loop's reassembly.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "netfun/frame.h"
#include "netfun/net_fun.h"
#include "netfun/net_socket.h"
#include "rpcwire.h"

namespace {

using rpcwire::FrameHeader;
using rpcwire::kCheckLen;
using rpcwire::kHeaderLen;

// A caller record of a channel that never starts: no thread, no socket, the real record code.
struct Record {
  CNetSocket channel;
  CNetFun& rec = (channel.MakeCallerRecords(), channel.caller_slots[0]);
  Record() { rec.Take("x", 1, true); }
};

void BM_PushPop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Record r;
  std::vector<uint8_t> src(static_cast<size_t>(n), 7), dst(static_cast<size_t>(n));
  r.rec.PushParam(src.data(), n);  // grows the buffer once, outside the timing
  r.rec.PopParam(dst.data(), n);
  for (auto _ : state) {
    r.rec.PushParam(src.data(), n);
    benchmark::DoNotOptimize(r.rec.PopParam(dst.data(), n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_PushPop)->Arg(16)->Arg(4096)->Arg(1 << 20);

// SendData writes header and check in place; the unconnected channel refuses the send at once.
void BM_BuildFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Record r;
  std::vector<uint8_t> src(static_cast<size_t>(n), 7);
  r.rec.PushParam(src.data(), n);
  for (auto _ : state) benchmark::DoNotOptimize(r.rec.SendData());
}
BENCHMARK(BM_BuildFrame)->Arg(16)->Arg(1 << 20);

// One frame of `count` parameters of `n` bytes each, as the wire carries it (check included).
std::vector<uint8_t> MakeFrame(int n, int count, uint16_t active, uint16_t id, int32_t stamp,
                               const char* name = "x") {
  const int name_len = static_cast<int>(std::strlen(name));
  const uint32_t len = static_cast<uint32_t>(kHeaderLen + name_len + count * (4 + n));
  std::vector<uint8_t> f(len + kCheckLen, 0x5a);
  FrameHeader h{id,   static_cast<uint16_t>(name_len), active, static_cast<uint16_t>(count), len, 0,
                stamp};
  rpcwire::EncodeHeader(f.data(), h);
  std::memcpy(f.data() + kHeaderLen, name, static_cast<size_t>(name_len));
  uint8_t* p = f.data() + kHeaderLen + name_len;
  for (int i = 0; i < count; ++i) {
    rpcwire::Store32(p, static_cast<uint32_t>(n));
    p += 4 + n;
  }
  rpcwire::Store32(f.data() + len, rpcwire::FrameCheck(len, h.paramcnt, h.id, h.result));
  return f;
}

// The receive loop's per-frame checks and ParseParam into an emptied callee record.
void BM_ParseFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto frame = MakeFrame(n, 1, 1, 0, 1);
  CNetSocket channel;
  CNetFun& rec = channel.callee_slots[0];
  rec.Take("x", 1, false);
  for (auto _ : state) {
    const FrameHeader h = rpcwire::DecodeHeader(frame.data());
    if (rpcwire::Load32(frame.data() + h.len) !=
        rpcwire::FrameCheck(h.len, h.paramcnt, h.id, h.result)) {
      state.SkipWithError("bad check");
      break;
    }
    rec.ClearParams();
    benchmark::DoNotOptimize(
        CNetSocket::ParseParam(h, &rec, frame.data() + kHeaderLen + h.name_len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ParseFrame)->Arg(16)->Arg(4096)->Arg(1 << 20);

// ---- The receive loop of a real channel, fed from a raw loopback socket --------------------

// Empties the record of the marker call and replies with no parameters.
int EmptyReply(CNetFun* rec, const char*, void*) {
  rec->ClearParams();
  return 0;
}

// A client channel connected to a raw socket of ours; we write frames, the worker receives them.
class RawPeer {
 public:
  bool Open() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    channel_ = create_rpcwire("127.0.0.1", ntohs(a.sin_port), 1, -1);
    if (channel_ == nullptr) return false;
    regist_rpcwire_fun(channel_, EmptyReply, nullptr);
    fd_ = accept(listener_, nullptr, nullptr);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < 5000 && !rpcwire_is_connected(channel_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rpcwire_is_connected(channel_) != 0;
  }
  ~RawPeer() {
    release_rpcwire(channel_);
    if (fd_ >= 0) close(fd_);
    if (listener_ >= 0) close(listener_);
  }
  bool Write(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t w = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  // The marker call's reply: header, the one-letter name and the check.
  bool ReadReply() {
    uint8_t buf[kHeaderLen + 1 + kCheckLen];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t r = recv(fd_, buf + got, sizeof buf - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  CNetSocket* channel_ = nullptr;
};

// Many small frames in one write: reassembly, checks and routing per frame. The frames are stale
// replies (no caller waits for them), so each is routed and dropped without a thread hand-off; a
// marker call at the end tells when the worker has been through them all.
void BM_RecvManySmall(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  RawPeer peer;
  if (!peer.Open()) {
    state.SkipWithError("no channel");
    return;
  }
  std::vector<uint8_t> batch;
  const auto one = MakeFrame(16, 1, 0, 0, -5);
  for (int i = 0; i < frames; ++i) batch.insert(batch.end(), one.begin(), one.end());
  const auto marker = MakeFrame(0, 0, 1, 1, 1, "z");
  batch.insert(batch.end(), marker.begin(), marker.end());
  for (auto _ : state) {
    if (!peer.Write(batch) || !peer.ReadReply()) {
      state.SkipWithError("peer lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_RecvManySmall)->Arg(1000)->UseRealTime();

// One large call frame: reassembly into the grown receive buffer, parsing into a callee record,
// the pool hand-off and a small reply.
void BM_RecvOneLarge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RawPeer peer;
  if (!peer.Open()) {
    state.SkipWithError("no channel");
    return;
  }
  const auto frame = MakeFrame(n, 1, 1, 1, 1, "z");
  for (auto _ : state) {
    if (!peer.Write(frame) || !peer.ReadReply()) {
      state.SkipWithError("peer lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RecvOneLarge)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
