// Poller over epoll and an eventfd; non-blocking writes with sendmsg.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "loop/poller.h"

namespace rpcwire {
namespace loop {

namespace {
constexpr int kMaxChunks = 64;

// EPOLLRDHUP makes a peer's half-close count as something to read. With neither interest the mask
// is 0, yet epoll still reports EPOLLHUP and EPOLLERR. Without EPOLLET the set is level-triggered,
// which Wait relies on.
uint32_t Mask(bool read, bool write) {
  return (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
}

bool Control(int epoll, int op, int sock, uint32_t events, void* token) {
  epoll_event e;
  std::memset(&e, 0, sizeof e);
  e.events = events;
  // Wait takes a null pointer here for the eventfd, so a socket's token must not be null.
  e.data.ptr = token;
  return epoll_ctl(epoll, op, sock, &e) == 0;
}
}  // namespace

bool SetNonBlocking(int sock) {
  const int flags = fcntl(sock, F_GETFL, 0);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

void Shutdown(int sock) {
  ::shutdown(sock, SHUT_RDWR);
}

long WriteSome(int sock, const Chunk* chunks, int count) {
  iovec iov[kMaxChunks];
  // Chunks past the 64th are not offered: the caller goes on from the byte count returned.
  if (count > kMaxChunks) count = kMaxChunks;
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<uint8_t*>(chunks[i].data);
    iov[i].iov_len = chunks[i].size;
  }
  msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is a result, not a SIGPIPE that kills the process.
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
    // A result of 0 also lands here, so the chunks must hold at least one byte between them.
    return kLost;
  }
}

Poller::~Poller() {
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

bool Poller::Open() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // If only one of the two opened, the destructor closes it.
  if (epoll_ < 0 || wake_ < 0) return false;
  // The wake-up has no token.
  return Control(epoll_, EPOLL_CTL_ADD, wake_, EPOLLIN, nullptr);
}

bool Poller::Add(int sock, void* token, bool read, bool write) {
  return Control(epoll_, EPOLL_CTL_ADD, sock, Mask(read, write), token);
}

bool Poller::Modify(int sock, void* token, bool read, bool write) {
  return Control(epoll_, EPOLL_CTL_MOD, sock, Mask(read, write), token);
}

void Poller::Remove(int sock) {
  Control(epoll_, EPOLL_CTL_DEL, sock, 0, nullptr);
}

int Poller::Wait(PollEvent* out, int max, int timeout_ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  // Ready sockets beyond the batch are not lost: they stay ready for a later call.
  if (max > kBatch) max = kBatch;
  const int n = epoll_wait(epoll_, events, max, timeout_ms);
  int got = 0;
  // On failure, a signal's EINTR included, n is -1 and the caller gets 0, as after a timeout.
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == nullptr) {
      uint64_t count;
      // The first read resets the counter and the next fails with EAGAIN. Left undrained, the
      // eventfd would end every later Wait at once.
      while (read(wake_, &count, sizeof count) > 0) {
      }
      continue;
    }
    const uint32_t ev = events[i].events;
    out[got].token = events[i].data.ptr;
    out[got].readable = (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    // A hang-up or error sets both flags, whatever interest was registered: EPOLLHUP alone gives
    // readable and writable.
    out[got].writable = (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    ++got;
  }
  return got;
}

const char* Poller::Kind() const {
  return "epoll";
}

void Poller::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the loop: the write can only fail when it is already readable.
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;
}

}  // namespace loop
}  // namespace rpcwire
