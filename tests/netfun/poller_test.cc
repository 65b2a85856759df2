// The readiness set every loop thread waits on, over real loopback connections: each kind the
// platform has (epoll; on Windows the completion port and WSAPoll) must report by token, keep
// reporting what is still ready, take interest changes and wake-ups from other threads while a
// wait is under way, and never report a socket after its removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop/poller.h"
#include "test_support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using rpcwire::loop::Poller;
using rpcwire::loop::PollEvent;

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kNoSock = INVALID_SOCKET;
void CloseSock(Sock s) {
  closesocket(s);
}
void SetEnv(const char* name, const char* value) {
  _putenv_s(name, value == nullptr ? "" : value);
}
#else
using Sock = int;
constexpr Sock kNoSock = -1;
void CloseSock(Sock s) {
  close(s);
}
void SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}
#endif

int Fd(Sock s) {
  return static_cast<int>(s);
}

// A connected loopback pair: `near` is watched, `far` is the peer's end.
struct Pair {
  Sock near_end = kNoSock;
  Sock far_end = kNoSock;
  ~Pair() {
    if (near_end != kNoSock) CloseSock(near_end);
    if (far_end != kNoSock) CloseSock(far_end);
  }
};

bool Connect(Pair* p) {
  Sock l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == kNoSock) return false;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (ok) {
    p->far_end = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = p->far_end != kNoSock &&
         connect(p->far_end, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (ok) {
    p->near_end = accept(l, nullptr, nullptr);
    ok = p->near_end != kNoSock && rpcwire::loop::SetNonBlocking(Fd(p->near_end));
  }
  CloseSock(l);
  return ok;
}

bool SendByte(Sock s) {
  const char b = 'x';
  return send(s, &b, 1, 0) == 1;
}

// Reads what is there on a non-blocking socket; the bytes read (0 when the peer closed).
int Drain(Sock s) {
  char buf[256];
  int total = 0;
  for (;;) {
    const int n = static_cast<int>(recv(s, buf, sizeof buf, 0));
    if (n <= 0) return n == 0 && total == 0 ? 0 : total;
    total += n;
  }
}

// Waits up to `ms` in slices, handing every event to `take`, until `done` says so. Returns
// whether `done` did.
template <typename Take, typename Done>
bool WaitUntil(Poller& p, int ms, Take take, Done done) {
  const int64_t end = testsupport::NowMs() + ms;
  PollEvent events[64];
  while (!done()) {
    const int64_t left = end - testsupport::NowMs();
    if (left <= 0) return false;
    const int n = p.Wait(events, 64, static_cast<int>(std::min<int64_t>(left, 100)));
    for (int i = 0; i < n; ++i) take(events[i]);
  }
  return true;
}

// Gathers the events of about `ms` milliseconds.
std::vector<PollEvent> Gather(Poller& p, int ms) {
  std::vector<PollEvent> got;
  WaitUntil(
      p, ms, [&](const PollEvent& e) { got.push_back(e); }, [] { return false; });
  return got;
}

std::vector<std::string> Kinds() {
#ifdef _WIN32
  return {"afd", "wsapoll"};
#else
  return {"epoll"};
#endif
}

class LoopPoller : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* before = std::getenv("RPCWIRE_POLLER");
    const std::string saved = before == nullptr ? "" : before;
    SetEnv("RPCWIRE_POLLER", GetParam() == "wsapoll" ? "wsapoll" : nullptr);
    const bool opened = poller_.Open();
    SetEnv("RPCWIRE_POLLER", before == nullptr ? nullptr : saved.c_str());
    ASSERT_TRUE(opened);
    // The kind asked for, not a silent fallback.
    ASSERT_EQ(GetParam(), poller_.Kind());
  }

  Poller poller_;
};

TEST_P(LoopPoller, ReportsReadySocketsByTokenAndAgainUntilRead) {
  constexpr int kPairs = 120;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<int> tokens(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    pairs.emplace_back(new Pair);
    ASSERT_TRUE(Connect(pairs.back().get())) << i;
    ASSERT_TRUE(poller_.Add(Fd(pairs[i]->near_end), &tokens[i], true, false));
  }
  // Quiet sockets are not reported.
  EXPECT_EQ(0u, Gather(poller_, 150).size()) << "events on quiet sockets";

  std::set<const void*> sent;
  for (int i = 0; i < kPairs; i += 3) {
    ASSERT_TRUE(SendByte(pairs[i]->far_end));
    sent.insert(&tokens[i]);
  }
  // Twice without reading: a socket that stays readable is reported again.
  for (int pass = 0; pass < 2; ++pass) {
    std::set<const void*> seen;
    const bool all = WaitUntil(
        poller_, 5000,
        [&](const PollEvent& e) {
          EXPECT_EQ(1u, sent.count(e.token)) << "pass " << pass << ": a socket nobody wrote to";
          EXPECT_TRUE(e.readable);
          EXPECT_FALSE(e.writable) << "write was not asked for";
          seen.insert(e.token);
        },
        [&] { return seen.size() == sent.size(); });
    EXPECT_TRUE(all) << "pass " << pass << ": " << seen.size() << " of " << sent.size();
  }
  for (int i = 0; i < kPairs; i += 3) EXPECT_EQ(1, Drain(pairs[i]->near_end));
  EXPECT_EQ(0u, Gather(poller_, 200).size()) << "events after everything was read";

  // A peer that closes makes its socket readable, and the read says so.
  CloseSock(pairs[7]->far_end);
  pairs[7]->far_end = kNoSock;
  bool closed = false;
  EXPECT_TRUE(WaitUntil(
      poller_, 5000,
      [&](const PollEvent& e) {
        ASSERT_EQ(&tokens[7], e.token);
        closed = e.readable && Drain(pairs[7]->near_end) == 0;
      },
      [&] { return closed; }));
  for (int i = 0; i < kPairs; ++i) poller_.Remove(Fd(pairs[i]->near_end));
}

TEST_P(LoopPoller, MoreReadySocketsThanAWaitTakesAreEachReportedInTurn) {
  // 100 sockets stay readable (nobody reads them) and each wait takes 5 events: every socket
  // must come up within a bounded number of waits, not only the first few, over and over.
  constexpr int kPairs = 100;
  constexpr int kTake = 5;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<int> tokens(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    pairs.emplace_back(new Pair);
    ASSERT_TRUE(Connect(pairs.back().get())) << i;
    ASSERT_TRUE(poller_.Add(Fd(pairs[i]->near_end), &tokens[i], true, false));
    ASSERT_TRUE(SendByte(pairs[i]->far_end));
  }
  std::set<const void*> seen;
  PollEvent events[kTake];
  int waits = 0;
  const int64_t end = testsupport::NowMs() + 10000;
  while (seen.size() < static_cast<size_t>(kPairs) && testsupport::NowMs() < end) {
    const int n = poller_.Wait(events, kTake, 100);
    ASSERT_LE(n, kTake);
    ++waits;
    for (int k = 0; k < n; ++k) {
      EXPECT_TRUE(events[k].readable);
      seen.insert(events[k].token);
    }
  }
  EXPECT_EQ(static_cast<size_t>(kPairs), seen.size()) << "after " << waits << " waits";
  for (int i = 0; i < kPairs; ++i) poller_.Remove(Fd(pairs[i]->near_end));
}

TEST_P(LoopPoller, InterestChangedFromAnotherThreadReachesAWaitUnderWay) {
  constexpr int kPairs = 16;
  constexpr int kRounds = 150;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<int> tokens(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    pairs.emplace_back(new Pair);
    ASSERT_TRUE(Connect(pairs.back().get()));
    ASSERT_TRUE(poller_.Add(Fd(pairs[i]->near_end), &tokens[i], true, false));
  }
  // Round r: the other thread asks for writing on pair r % kPairs while this one is (most likely)
  // inside a long wait; the wait must report it, then this thread takes the interest back.
  std::atomic<int> asked{-1};
  std::atomic<int> answered{-1};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int r = 0; r < kRounds && !stop.load(); ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r % 4 == 0 ? 5 : 0));
      const int i = r % kPairs;
      ASSERT_TRUE(poller_.Modify(Fd(pairs[i]->near_end), &tokens[i], true, true));
      asked.store(r);
      const int64_t end = testsupport::NowMs() + 10000;
      while (answered.load() < r && !stop.load() && testsupport::NowMs() < end) {
        std::this_thread::yield();
      }
    }
  });
  PollEvent events[64];
  int64_t slowest = 0;
  for (int r = 0; r < kRounds; ++r) {
    const int i = r % kPairs;
    const int64_t start = testsupport::NowMs();
    bool seen = false;
    while (!seen && testsupport::NowMs() - start < 5000) {
      // Long waits: only the change itself can end them early.
      const int n = poller_.Wait(events, 64, 2000);
      for (int k = 0; k < n; ++k) {
        if (!events[k].writable) continue;
        EXPECT_EQ(&tokens[i], events[k].token) << "round " << r;
        seen = seen || (events[k].token == &tokens[i] && asked.load() >= r);
      }
    }
    slowest = std::max(slowest, testsupport::NowMs() - start);
    if (!seen) {
      ADD_FAILURE() << "round " << r << ": the write interest never showed";
      break;
    }
    ASSERT_TRUE(poller_.Modify(Fd(pairs[i]->near_end), &tokens[i], true, false));
    answered.store(r);
  }
  stop.store(true);
  other.join();
  // A change must end the wait, not wait for its 2 s bound.
  EXPECT_LT(slowest, 1500);
  for (const PollEvent& e : Gather(poller_, 200)) {
    EXPECT_FALSE(e.writable) << "write interest taken back, still reported";
  }
  for (int i = 0; i < kPairs; ++i) poller_.Remove(Fd(pairs[i]->near_end));
}

TEST_P(LoopPoller, WakeEndsAWaitFromAnotherThreadOrTheNextOne) {
  PollEvent events[8];
  // Before the wait: it returns at once.
  poller_.Wake();
  int64_t start = testsupport::NowMs();
  EXPECT_EQ(0, poller_.Wait(events, 8, 5000));
  EXPECT_LT(testsupport::NowMs() - start, 2000);
  // Many wake-ups before a wait end that wait; they do not pile up and end the waits after it.
  for (int i = 0; i < 50; ++i) poller_.Wake();
  poller_.Wait(events, 8, 1000);
  start = testsupport::NowMs();
  poller_.Wait(events, 8, 300);
  EXPECT_GE(testsupport::NowMs() - start, 250) << "wake-ups piled up and ended later waits";
  // During the wait, from another thread.
  for (int round = 0; round < 3; ++round) {
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      poller_.Wake();
    });
    start = testsupport::NowMs();
    EXPECT_EQ(0, poller_.Wait(events, 8, 10000));
    EXPECT_LT(testsupport::NowMs() - start, 5000) << "round " << round;
    waker.join();
  }
}

TEST_P(LoopPoller, RemovedSocketsAreNeverReported) {
  // Tokens on the heap, freed right after their Remove: a report naming one would be a report
  // on freed memory (the loop's clients are freed the same way).
  constexpr int kPairs = 64;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<int>> tokens;
    std::set<const void*> live;
    for (int i = 0; i < kPairs; ++i) {
      pairs.emplace_back(new Pair);
      ASSERT_TRUE(Connect(pairs.back().get()));
      tokens.emplace_back(new int(i));
      ASSERT_TRUE(poller_.Add(Fd(pairs[i]->near_end), tokens[i].get(), true, round % 2 == 1));
    }
    // Every socket ready; half of them see a wait first (their requests completed and out
    // again), then all of the odd ones are removed, closed and their tokens freed.
    for (int i = 0; i < kPairs; ++i) ASSERT_TRUE(SendByte(pairs[i]->far_end));
    if (round >= 2) Gather(poller_, 50);
    for (int i = 1; i < kPairs; i += 2) {
      poller_.Remove(Fd(pairs[i]->near_end));
      CloseSock(pairs[i]->near_end);
      pairs[i]->near_end = kNoSock;
      tokens[i].reset();
    }
    // New sockets take the places (and likely the numbers) of the closed ones.
    std::vector<std::unique_ptr<Pair>> fresh;
    std::vector<int> fresh_tokens(kPairs / 2);
    for (int k = 0; k < kPairs / 2; ++k) {
      fresh.emplace_back(new Pair);
      ASSERT_TRUE(Connect(fresh.back().get()));
      ASSERT_TRUE(poller_.Add(Fd(fresh[k]->near_end), &fresh_tokens[k], true, false));
      ASSERT_TRUE(SendByte(fresh[k]->far_end));
      live.insert(&fresh_tokens[k]);
    }
    for (int i = 0; i < kPairs; i += 2) live.insert(tokens[i].get());
    std::set<const void*> seen;
    EXPECT_TRUE(WaitUntil(
        poller_, 5000,
        [&](const PollEvent& e) {
          EXPECT_EQ(1u, live.count(e.token)) << "round " << round << ": a removed socket";
          seen.insert(e.token);
        },
        [&] { return seen.size() == live.size(); }))
        << "round " << round << ": " << seen.size() << " of " << live.size();
    for (const PollEvent& e : Gather(poller_, 100)) {
      EXPECT_EQ(1u, live.count(e.token)) << "round " << round << ": a removed socket, later";
    }
    for (int i = 0; i < kPairs; i += 2) poller_.Remove(Fd(pairs[i]->near_end));
    for (int k = 0; k < kPairs / 2; ++k) poller_.Remove(Fd(fresh[k]->near_end));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopPoller, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
