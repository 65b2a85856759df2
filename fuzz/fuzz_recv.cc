// Fuzzes a channel's receive loop: arbitrary bytes, cut into arbitrary chunks, reach the real
// ProcessRecvMsg through a socket pair, with a callback serving requests and callers awaiting
// replies.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netfun/net_socket.h"
#include "rpcwire.h"

namespace {

constexpr int kWaitingCallers = 4;   // caller records 0-3 await replies, stamps 1-4, name "echo"
constexpr int64_t kStuckMs = 20000;  // a receive loop that holds bytes this long is a hang

// Pops every parameter into a copy and pushes it back, as a served call would.
int Echo(CNetFun* rec, const char* name, void*) {
  std::vector<std::string> params;
  while (rpcwire_get_param_count(rec) > 0) {
    std::string p(static_cast<size_t>(rpcwire_get_cur_param_size(rec)) + 1, '\0');
    if (rec->PopParam(p.data(), static_cast<int>(p.size())) < 0) std::abort();
    p.pop_back();
    params.push_back(p);
  }
  for (const std::string& p : params) rec->PushParam(p.data(), static_cast<int>(p.size()));
  return name[0] == 'f' ? 1 : 0;
}

// What every record must satisfy whatever bytes were received.
void CheckRecord(const CNetFun& rec) {
  if (rec.param_count > rpcwire::kMaxParams || rec.pop_index > rec.param_count) std::abort();
  int64_t sum = rec.head_len;
  for (int i = 0; i < rec.param_count; ++i) {
    const ParamEntry& e = rec.param_table[i];
    if (e.length < 0 || e.offset != sum + 4) std::abort();
    sum += 4 + e.length;
  }
  if (sum != rec.data_len || rec.capacity < rec.data_len + rpcwire::kCheckLen) std::abort();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads and drops what the channel sends back, so its replies never fill the pair's buffer.
// Static: the wait loops call this thousands of times per input, and a 64 KiB array on the stack
// costs the sanitizer a shadow update on every call.
void Drain(int fd) {
  static char scratch[65536];
  while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: how many chunk sizes follow (0-15). Each size byte s gives a chunk of s+1 bytes,
  // used in turn; without sizes everything goes in one chunk.
  if (size == 0) return 0;
  const size_t nsizes = data[0] & 0x0F;
  if (size < 1 + nsizes) return 0;
  const uint8_t* sizes = data + 1;
  const uint8_t* stream = data + 1 + nsizes;
  const size_t stream_len = size - 1 - nsizes;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto* ch = new CNetSocket();
  ch->RegistFun(Echo, nullptr);
  if (!ch->MakeCallerRecords()) std::abort();
  {
    rpcwire::ScopedLock guard(ch->lock);
    for (int i = 0; i < kWaitingCallers; ++i) {
      CNetFun& rec = ch->caller_slots[i];
      if (!rec.Take("echo", 4, true)) std::abort();
      rec.time_stamp = i + 1;
      rec.awaiting_reply = 1;
    }
  }
  ch->sock_fd.store(sv[0]);
  ch->running.store(1);
  ch->conn_state.store(1);

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (ch->IsConnected() && ch->IsRunning()) ch->ProcessRecvMsg();
    done.store(true);
  });

  size_t at = 0, turn = 0;
  while (at < stream_len) {
    size_t chunk = nsizes == 0 ? stream_len : static_cast<size_t>(sizes[turn++ % nsizes]) + 1;
    if (chunk > stream_len - at) chunk = stream_len - at;
    if (send(sv[1], stream + at, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) std::abort();
    at += chunk;
    // The next chunk goes only once the loop has taken this one, so each read sees one chunk.
    const int64_t start = NowMs();
    for (;;) {
      Drain(sv[1]);
      int pending = 0;
      ioctl(sv[0], FIONREAD, &pending);
      if (pending == 0 || done.load()) break;
      if (NowMs() - start > kStuckMs) std::abort();
      std::this_thread::yield();
    }
    if (done.load()) break;  // the loop gave up on the connection; the rest cannot arrive
  }
  shutdown(sv[1], SHUT_WR);
  const int64_t start = NowMs();
  while (!done.load()) {
    Drain(sv[1]);
    if (NowMs() - start > kStuckMs) std::abort();
    std::this_thread::yield();
  }
  reader.join();
  {
    rpcwire::ScopedLock guard(ch->lock);
    // The lost connection released them, but what a matched reply left in them stays to check.
    for (int i = 0; i < kWaitingCallers; ++i) CheckRecord(ch->caller_slots[i]);
  }
  close(sv[1]);  // a reply still being sent now fails instead of blocking the destruction
  delete ch;
  close(sv[0]);
  return 0;
}
