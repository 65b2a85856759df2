// A TLS session on one end of a real TCP connection: moves its ciphertext between the session's
// buffers and a non-blocking socket, for the engine's tests. One Side per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "test_support.h"
#include "tlsengine.h"

namespace tlstest {

// Results of the fixture itself, beside the engine's codes.
constexpr int kTimedOut = -1000;  // the deadline passed
constexpr int kPeerGone = -1001;  // the peer closed the connection while more was wanted
constexpr int kSocketError = -1002;
constexpr int kCorrupt = -1003;  // a byte received differs from the byte sent

// A connected pair of non-blocking TCP sockets on 127.0.0.1.
struct SocketPair {
  int client = -1;
  int server = -1;
  bool Open();  // false when listening, connecting or accepting failed
  ~SocketPair();
};

class Side {
 public:
  // Owns neither the session nor the socket. deadline_ms is a testsupport::NowMs() value after
  // which every call gives up with kTimedOut.
  Side(tlse_session* session, int fd, int64_t deadline_ms);

  // Runs the handshake to its end: 0, an engine error, kPeerGone, kTimedOut.
  int Handshake();
  // Writes all of data; 0 or an error.
  int WriteAll(const void* data, size_t size);
  // Reads exactly size bytes; 0 or an error (TLSE_CLOSED when the peer closed first).
  int ReadExactly(void* data, size_t size);
  // Reads until the peer's close_notify: 0 when it came, else an error.
  int ReadUntilClosed();

  // Sends `total` bytes of the stream made by `send_seed` and receives `total` bytes of the
  // stream made by `recv_seed` at the same time, checking each byte. on_half, when given, is
  // called once after half of the bytes went out. 0 or an error.
  int Exchange(size_t total, uint32_t send_seed, uint32_t recv_seed,
               void (*on_half)(tlse_session*));

  // Sends what waits (an alert after a failure), ends the sending side of the connection and
  // waits, within the deadline, for the peer to end its own: no reset can overtake the last bytes.
  void Finish();

  // Ciphertext moves: sends what the session has to send (bytes sent, or kSocketError), and
  // receives and feeds what arrived (bytes fed, or the session's error).
  int Flush();
  int Fill();
  // Flushes until the session has nothing more to send: 0, kSocketError or kTimedOut.
  int Drain();

  // Reads and pumps, expecting no plaintext, until pred() holds: 0, or kTimedOut after
  // timeout_ms (or the deadline), or an error.
  template <typename Pred>
  int PumpUntil(Pred pred, int timeout_ms);

  // Gives every later call a new deadline.
  void set_deadline(int64_t deadline_ms) { deadline_ = deadline_ms; }
  bool eof() const { return eof_; }

 private:
  template <typename Op>
  int Drive(Op op);
  void Wait(bool for_input);

  tlse_session* s_;
  int fd_;
  int64_t deadline_;
  bool eof_ = false;
  unsigned char out_[TLSE_BUFFER_SIZE];
  size_t out_off_ = 0, out_len_ = 0;
  unsigned char in_[16384];
  size_t in_off_ = 0, in_len_ = 0;
};

template <typename Pred>
int Side::PumpUntil(Pred pred, int timeout_ms) {
  const int64_t until = testsupport::NowMs() + timeout_ms;
  unsigned char scratch[256];
  while (!pred()) {
    const int r = tlse_read(s_, scratch, sizeof scratch);
    if (r > 0) return kCorrupt;
    if (r != TLSE_WANT_INPUT && r != TLSE_WANT_OUTPUT) return r;
    if (Flush() == kSocketError) return kSocketError;
    const int fed = Fill();
    if (fed < 0) return fed;
    const int64_t now = testsupport::NowMs();
    if (now > until || now > deadline_) return kTimedOut;
    if (fed == 0) Wait(true);
  }
  return 0;
}

// The byte at `offset` of the test stream made by `seed`.
inline uint8_t StreamByte(uint32_t seed, uint64_t offset) {
  uint64_t x = (offset + seed) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>(x >> 56);
}

}  // namespace tlstest
