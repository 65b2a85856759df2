// The TLS test fixture: a session's ciphertext pumped through a non-blocking loopback socket.
#include "tls_pump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace tlstest {
namespace {

bool NonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Want(int r) {
  return r == TLSE_WANT_INPUT || r == TLSE_WANT_OUTPUT;
}

}  // namespace

bool SocketPair::Open() {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  if (lfd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lfd, 1) == 0 &&
            getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (ok) {
    client = socket(AF_INET, SOCK_STREAM, 0);
    ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (ok) {
    pollfd p{lfd, POLLIN, 0};
    ok = poll(&p, 1, 5000) == 1 && (server = accept(lfd, nullptr, nullptr)) >= 0;
  }
  close(lfd);
  const int one = 1;
  return ok && NonBlocking(client) && NonBlocking(server) &&
         setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
         setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

SocketPair::~SocketPair() {
  if (client >= 0) close(client);
  if (server >= 0) close(server);
}

Side::Side(tlse_session* session, int fd, int64_t deadline_ms)
    : s_(session), fd_(fd), deadline_(deadline_ms) {}

int Side::Flush() {
  int sent = 0;
  for (;;) {
    if (out_off_ == out_len_) {
      const int n = tlse_take(s_, out_, sizeof out_);
      if (n <= 0) return sent;
      out_off_ = 0;
      out_len_ = static_cast<size_t>(n);
    }
    const ssize_t n = send(fd_, out_ + out_off_, out_len_ - out_off_, MSG_NOSIGNAL);
    if (n > 0) {
      out_off_ += static_cast<size_t>(n);
      sent += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return sent;
    } else {
      return kSocketError;
    }
  }
}

int Side::Fill() {
  int fed = 0;
  for (;;) {
    if (in_off_ == in_len_) {
      if (eof_) return fed;
      const ssize_t n = recv(fd_, in_, sizeof in_, 0);
      if (n > 0) {
        in_off_ = 0;
        in_len_ = static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return fed;
      } else {
        eof_ = true;  // closed or reset: nothing more comes
        return fed;
      }
    }
    const int r = tlse_feed(s_, in_ + in_off_, in_len_ - in_off_);
    if (r < 0) return r;
    if (r == 0) return fed;  // the session's buffer is full until it reads
    in_off_ += static_cast<size_t>(r);
    fed += r;
  }
}

void Side::Wait(bool for_input) {
  // Bytes already received but not yet taken by the session need no wait for the socket.
  if (for_input && in_off_ < in_len_) return;
  short events = for_input ? POLLIN : 0;
  if (out_off_ < out_len_) events |= POLLOUT;
  if (events == 0) return;
  pollfd p{fd_, events, 0};
  poll(&p, 1, 10);
}

template <typename Op>
int Side::Drive(Op op) {
  for (;;) {
    const int r = op();
    if (Flush() == kSocketError && !Want(r)) return r;
    if (!Want(r)) return r;
    const int fed = Fill();
    if (fed < 0) {
      Flush();
      return fed;
    }
    if (fed == 0 && eof_ && in_off_ == in_len_) {
      // Everything the peer sent is in the session: one more try, then the peer is gone.
      const int last = op();
      Flush();
      return Want(last) ? kPeerGone : last;
    }
    if (testsupport::NowMs() > deadline_) return kTimedOut;
    if (fed == 0) Wait(r == TLSE_WANT_INPUT);
  }
}

int Side::Handshake() {
  return Drive([this] { return tlse_handshake(s_); });
}

int Side::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const int r = Drive([&] { return tlse_write(s_, p + done, size - done); });
    if (r <= 0 || static_cast<size_t>(r) > size - done) return r <= 0 && r != 0 ? r : kCorrupt;
    done += static_cast<size_t>(r);
  }
  return Drain();
}

int Side::Drain() {
  for (;;) {
    // Flush returns with its buffer empty only once the session has nothing more to give.
    if (Flush() == kSocketError) return kSocketError;
    if (out_off_ == out_len_) return 0;
    if (testsupport::NowMs() > deadline_) return kTimedOut;
    Wait(false);
  }
}

int Side::ReadExactly(void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const int r = Drive([&] { return tlse_read(s_, p + done, size - done); });
    if (r <= 0 || static_cast<size_t>(r) > size - done) return r <= 0 && r != 0 ? r : kCorrupt;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int Side::ReadUntilClosed() {
  unsigned char buf[4096];
  for (;;) {
    const int r = Drive([&] { return tlse_read(s_, buf, sizeof buf); });
    if (r == TLSE_CLOSED) return 0;
    if (r <= 0) return r;
  }
}

int Side::Exchange(size_t total, uint32_t send_seed, uint32_t recv_seed,
                   void (*on_half)(tlse_session*)) {
  unsigned char chunk[16384];
  size_t chunk_off = 0, chunk_len = 0;
  unsigned char got_buf[16384];
  size_t sent = 0, got = 0;
  bool halfway = on_half == nullptr;
  while (sent < total || got < total || out_off_ < out_len_) {
    bool progress = false;
    if (sent < total) {
      if (chunk_off == chunk_len) {
        chunk_len = total - sent < sizeof chunk ? total - sent : sizeof chunk;
        for (size_t i = 0; i < chunk_len; ++i) chunk[i] = StreamByte(send_seed, sent + i);
        chunk_off = 0;
      }
      const int r = tlse_write(s_, chunk + chunk_off, chunk_len - chunk_off);
      if (r > 0 && static_cast<size_t>(r) > chunk_len - chunk_off) return kCorrupt;
      if (r > 0) {
        chunk_off += static_cast<size_t>(r);
        sent += static_cast<size_t>(r);
        progress = true;
      } else if (!Want(r)) {
        return r;
      }
      if (!halfway && sent >= total / 2) {
        halfway = true;
        on_half(s_);
      }
    }
    for (;;) {
      const int r = tlse_read(s_, got_buf, sizeof got_buf);
      if (r <= 0) {
        if (!Want(r)) return r;
        break;
      }
      for (int i = 0; i < r; ++i) {
        if (got_buf[i] != StreamByte(recv_seed, got + static_cast<size_t>(i))) return kCorrupt;
      }
      got += static_cast<size_t>(r);
      if (got > total) return kCorrupt;
      progress = true;
    }
    const int sent_now = Flush();
    if (sent_now == kSocketError) return kSocketError;
    const int fed = Fill();
    if (fed < 0) return fed;
    if (sent_now > 0 || fed > 0) progress = true;
    if (!progress && eof_ && in_off_ == in_len_ && got < total) return kPeerGone;
    if (testsupport::NowMs() > deadline_) return kTimedOut;
    if (!progress) Wait(got < total);
  }
  return 0;
}

void Side::Finish() {
  Drain();
  shutdown(fd_, SHUT_WR);
  unsigned char sink[4096];
  while (testsupport::NowMs() <= deadline_) {
    const ssize_t n = recv(fd_, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (n < 0) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 10);
    }
  }
}

}  // namespace tlstest
