// Channel creation when memory runs out: the exports return null, never throw, and never hand out
// a channel without its lock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "conx.h"
#include "netfun/net_socket.h"
#include "rpcwire.h"
#include "test_support.h"

namespace {

// The n-th allocation of the arming thread from now fails (0: none). Thread-local, so the
// channel's own worker and the pool are not disturbed.
thread_local int t_fail_at = 0;
thread_local int t_seen = 0;
thread_local bool t_failed = false;

void FailAllocation(int n) {
  t_seen = 0;
  t_failed = false;
  t_fail_at = n;
}

// Runs `f` with its allocations neither counted nor failed, for the parts of a test that are not
// under test (conx counts here on one OS and not on another, which would move the failure).
template <typename F>
auto Uncounted(F f) {
  const int fail_at = t_fail_at;
  t_fail_at = 0;
  auto r = f();
  t_fail_at = fail_at;
  return r;
}

// True when the armed allocation was reached (and failed).
bool StopFailing() {
  t_fail_at = 0;
  return t_failed;
}

bool ShouldFail() {
  if (t_fail_at == 0 || ++t_seen != t_fail_at) return false;
  t_failed = true;
  return true;
}

void* Allocate(std::size_t n) {
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so that the compiler pairs operator new with operator delete, not with free.
__attribute__((noinline)) void Release(void* p) {
  std::free(p);
}

}  // namespace

// Every allocation of this executable goes through these, the classes under test included (they
// are linked in statically).
void* operator new(std::size_t n) {
  void* p = ShouldFail() ? nullptr : Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return ShouldFail() ? nullptr : Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return operator new(n, tag);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}

namespace {

// What each creation may give while one allocation fails: null, or a complete channel. Tried with
// the failure at every allocation the call makes, until a run makes one allocation too few to
// reach it (that run must succeed).
void ExpectNullOrComplete(CNetSocket* (*create)(), const char* what) {
  bool reached_the_end = false;
  for (int n = 1; n <= 1000 && !reached_the_end; ++n) {
    CNetSocket* channel = nullptr;
    FailAllocation(n);
    EXPECT_NO_THROW(channel = create()) << what << ", allocation " << n;
    const bool failed = StopFailing();
    if (!failed) {
      reached_the_end = true;
      EXPECT_NE(channel, nullptr) << what << " fails with every allocation granted";
    }
    if (channel != nullptr) {
      EXPECT_TRUE(channel->lock.IsValid()) << what << ", allocation " << n;
      EXPECT_NE(channel->recv_buffer, nullptr) << what << ", allocation " << n;
      release_rpcwire(channel);
    }
  }
  EXPECT_TRUE(reached_the_end) << what << " makes more than 1000 allocations";
}

uint16_t g_port = 0;

TEST(AllocationFailure, CreateRpcwireGivesNullOrACompleteChannel) {
  g_port = testsupport::FreeTcpPort();
  ExpectNullOrComplete([] { return create_rpcwire("127.0.0.1", g_port, 0, -1); }, "create_rpcwire");
}

TEST(AllocationFailure, CreateRpcwireConxGivesNullOrACompleteChannel) {
  g_port = testsupport::FreeTcpPort();
  ExpectNullOrComplete(
      [] {
        const int handle = Uncounted([] { return conx_server("127.0.0.1", g_port, 0, 0); });
        CNetSocket* channel = create_rpcwire_conx(handle, -1);
        if (channel == nullptr && handle > 0) conx_close(handle);  // refused: still ours
        return channel;
      },
      "create_rpcwire_conx");
}

}  // namespace
