// Blocking whole-buffer reads and writes on a TCP socket, for the raw TCP transport and server.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace bench {

// Returns true only when all n bytes have arrived; on false, p may be partly filled. With n == 0
// it succeeds without touching the socket.
inline bool ReadAll(int fd, void* p, size_t n) {
  uint8_t* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r > 0) {
      b += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // A result of 0 means the peer closed the connection, which fails the read just as an error
      // does.
      return false;
    }
  }
  return true;
}

// Writes a 4-byte length prefix and the payload with one system call where the kernel allows.
inline bool WriteFrame(int fd, const void* data, uint32_t n) {
  // Lowest byte first whatever the host's byte order, as ReadLength expects: 300 goes out as 2C 01
  // 00 00.
  uint8_t len[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  iovec iov[2] = {{len, 4}, {const_cast<void*>(data), n}};
  int cnt = 2;
  iovec* v = iov;
  while (cnt > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(cnt);
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the process.
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Steps past what a short write already sent. With a 10-byte payload and w = 6, the prefix
    // uses 4 and is dropped, then the payload entry moves on by 2 and has 8 left. An empty
    // payload's entry is dropped here too, since 0 >= 0.
    while (cnt > 0 && static_cast<size_t>(w) >= v->iov_len) {
      w -= static_cast<ssize_t>(v->iov_len);
      ++v;
      --cnt;
    }
    if (cnt > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + w;
      v->iov_len -= static_cast<size_t>(w);
    }
  }
  return true;
}

inline bool ReadLength(int fd, uint32_t* n) {
  uint8_t len[4];
  if (!ReadAll(fd, len, 4)) return false;
  *n = static_cast<uint32_t>(len[0]) | (static_cast<uint32_t>(len[1]) << 8) |
       (static_cast<uint32_t>(len[2]) << 16) | (static_cast<uint32_t>(len[3]) << 24);
  return true;
}

// Turns off Nagle's algorithm, so a small frame is not held back until earlier data is
// acknowledged.
inline void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace bench
