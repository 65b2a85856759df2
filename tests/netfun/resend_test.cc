// Resent requests on the called side: a call runs once however often its caller sends it, a
// dropped first copy still runs on its resend, and new calls on a slot always run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "frames.h"
#include "netfun/net_socket.h"
#include "rpcwire.h"
#include "test_support.h"
#include "trace_capture.h"

using testsupport::Decoded;
using testsupport::Encode;
using testsupport::Gate;
using testsupport::RawFrame;
using testsupport::TraceCapture;
using testsupport::WaitFor;

namespace {

// What the served side saw. Calls named "held" wait at the gate, "slow" sleeps 500 ms, "fail
// once" returns 1 on its first run; every call answers with the parameter "done".
struct Served {
  std::atomic<int> runs{0};
  Gate gate;
};

int Serve(CNetFun* rec, const char* name, void* p) {
  Served* s = static_cast<Served*>(p);
  const int run = s->runs.fetch_add(1) + 1;
  if (std::strcmp(name, "held") == 0) s->gate.Wait();
  if (std::strcmp(name, "slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  rec->ClearParams();
  rec->PushParam("done", 4);
  return std::strcmp(name, "fail once") == 0 && run == 1 ? 1 : 0;
}

// One call with one parameter; true when it succeeded with the answer "done".
bool CallDone(CNetSocket* ch, const char* name) {
  CNetFun* rec =
      rpc_wire(ch, name, "x", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rec == nullptr) return false;
  char out[8] = {};
  const int n = rec->PopParam(out, sizeof out);
  free_rpcwire(rec);
  return n == 4 && std::strcmp(out, "done") == 0;
}

// A served channel and a calling channel connected to it, both resending after 100 ms.
class ResendPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testsupport::FreeTcpPort();
    server_ = create_rpcwire("127.0.0.1", port, 0, 100);
    ASSERT_NE(server_, nullptr);
    client_ = create_rpcwire("127.0.0.1", port, 1, 100);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(WaitFor(
        [&] { return rpcwire_is_connected(server_) == 1 && rpcwire_is_connected(client_) == 1; },
        5000));
    regist_rpcwire_fun(server_, Serve, &served_);
  }
  void TearDown() override {
    served_.gate.open = true;
    release_rpcwire(client_);
    release_rpcwire(server_);
  }
  Served served_;
  CNetSocket* server_ = nullptr;
  CNetSocket* client_ = nullptr;
};

// A channel served to a hand-driven peer that sends exact request frames.
class CalledByRawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<testsupport::RawListener>();
    ASSERT_TRUE(listener_->valid());
    channel_ = create_rpcwire("127.0.0.1", listener_->port(), 1, -1);
    ASSERT_NE(channel_, nullptr);
    Accept();
    regist_rpcwire_fun(channel_, Serve, &served_);
  }
  void TearDown() override {
    served_.gate.open = true;
    release_rpcwire(channel_);
  }
  void Accept() {
    peer_ = listener_->Accept(5000);
    ASSERT_TRUE(peer_.valid());
    pending_.clear();
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(channel_) == 1; }, 5000));
  }
  // A request as a caller sends it: the first send carries result 0, every resend the
  // ERR_WAIT_REPLY that the first send left in the caller's record.
  bool SendCopy(uint16_t slot, int32_t stamp, const char* name, bool resend) {
    RawFrame f;
    f.id = slot;
    f.name = name;
    f.time_stamp = stamp;
    f.result = resend ? ERR_WAIT_REPLY : 0;
    f.params = {"x"};
    return peer_.Send(Encode(f));
  }
  // The replies that arrive within ms, at most `most` of them.
  std::vector<Decoded> Replies(int ms, size_t most = 100) {
    std::vector<Decoded> out;
    Decoded d;
    const int64_t end = testsupport::NowMs() + ms;
    for (int64_t left = ms; left > 0 && out.size() < most; left = end - testsupport::NowMs()) {
      if (!testsupport::ReadFrame(peer_, pending_, &d, static_cast<int>(left))) break;
      out.push_back(d);
    }
    return out;
  }
  Served served_;
  std::unique_ptr<testsupport::RawListener> listener_;
  testsupport::RawSocket peer_;
  CNetSocket* channel_ = nullptr;
  std::vector<uint8_t> pending_;
};

}  // namespace

TEST_F(ResendPair, ASlowCallRunsOnceWhileItsCallerResends) {
  TraceCapture capture;
  EXPECT_TRUE(CallDone(client_, "slow"));
  EXPECT_EQ(served_.runs.load(), 1);
  // The caller did resend, about four times in 500 ms, and the served side turned every copy
  // away: those that came while the call ran, and one that crossed the reply.
  const int resends = capture.Count("slow(0) repeat call send = ", 5);
  EXPECT_GE(resends, 2);
  EXPECT_TRUE(WaitFor(
      [&] {
        return capture.Count("is being served: the copy is not run.", 6) +
                   capture.Count("was answered: the copy is not run.", 6) ==
               resends;
      },
      3000));
  // The next call on the same slot has a new stamp and runs.
  EXPECT_TRUE(CallDone(client_, "slow"));
  EXPECT_EQ(served_.runs.load(), 2);
}

TEST_F(ResendPair, AFirstCopyDroppedForWantOfRecordsRunsOnItsResend) {
  TraceCapture capture;
  // 64 calls held by the served side, whose callers then give up: the callbacks keep every
  // callee record while the caller records are free again.
  std::vector<CNetFun*> held;
  std::vector<std::thread> runners;
  for (int i = 0; i < rpcwire::kCalleeSlots; ++i) {
    CNetFun* rec = malloc_rpcwire(client_, "held");
    ASSERT_NE(rec, nullptr);
    held.push_back(rec);
    runners.emplace_back([rec] { rpc_wire_run(rec); });
  }
  ASSERT_TRUE(WaitFor([&] { return served_.gate.waiting.load() == 64; }, 10000));
  for (CNetFun* rec : held) EXPECT_EQ(free_rpcwire(rec), 0);
  for (auto& th : runners) th.join();

  std::atomic<int> ok{-1};
  std::thread caller([&] { ok = CallDone(client_, "count") ? 1 : 0; });
  // The first copy and at least one resend find no free record and are dropped unanswered.
  ASSERT_TRUE(
      WaitFor([&] { return capture.Count("count Get reply NetData return null.", 1) >= 2; }, 5000));
  EXPECT_EQ(served_.runs.load(), 64);
  served_.gate.open = true;
  caller.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(served_.runs.load(), 65);  // "count" ran once
  EXPECT_FALSE(capture.Has("count(0) time-stamp="));
}

TEST_F(ResendPair, ARecordRunAgainKeepsItsStampAndStillRuns) {
  // The second run of one record sends the same slot, stamp and name as the first, answered one;
  // it is a new call all the same and must run, not wait forever for an answer.
  CNetFun* rec = malloc_rpcwire(client_, "fail once");
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->PushParam("x", 1), 0);
  EXPECT_EQ(rpc_wire_run(rec), 1);
  ASSERT_EQ(rec->PushParam("x", 1), 0);
  std::atomic<int> second{1000};
  std::thread runner([&] { second = rpc_wire_run(rec); });
  const bool ended = WaitFor([&] { return second.load() != 1000; }, 5000);
  if (!ended) free_rpcwire(rec);  // ends the run, so the test fails instead of hanging
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(served_.runs.load(), 2);
  if (ended) free_rpcwire(rec);
}

TEST_F(CalledByRawPeer, CopiesOfOneCallRunItOnceAndGetOneReply) {
  TraceCapture capture;
  ASSERT_TRUE(SendCopy(7, 500, "held", false));
  ASSERT_TRUE(WaitFor([&] { return served_.gate.waiting.load() == 1; }, 5000));
  ASSERT_TRUE(SendCopy(7, 500, "held", true));
  ASSERT_TRUE(SendCopy(7, 500, "held", true));
  ASSERT_TRUE(WaitFor(
      [&] {
        return capture.Count("held(7) time-stamp=500 is being served: the copy is not run.", 6) ==
               2;
      },
      3000));
  served_.gate.open = true;
  std::vector<Decoded> replies = Replies(1000);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 7);
  EXPECT_EQ(replies[0].time_stamp, 500);
  EXPECT_EQ(replies[0].active, 0);
  EXPECT_EQ(replies[0].result, 0);
  // A copy that comes after the reply is not run either, and gets no second reply.
  ASSERT_TRUE(SendCopy(7, 500, "held", true));
  ASSERT_TRUE(WaitFor(
      [&] { return capture.Has("held(7) time-stamp=500 was answered: the copy is not run.", 6); },
      3000));
  EXPECT_TRUE(Replies(300).empty());
  EXPECT_EQ(served_.runs.load(), 1);
}

TEST_F(CalledByRawPeer, NewCallsOnASlotRunRightAfterThePreviousOne) {
  struct Case {
    const char* what;
    uint16_t slot;
    int32_t stamp;
    const char* name;
    bool resend;
    bool runs;
  };
  const Case cases[] = {
      {"a first call", 3, 100, "echo", false, true},
      {"a new stamp on the slot, right after the reply", 3, 101, "echo", false, true},
      {"a resend of the call just answered", 3, 101, "echo", true, false},
      {"another name with that slot and stamp", 3, 101, "other", true, true},
      {"that stamp on another slot", 4, 101, "echo", true, true},
      {"a first send repeating an answered stamp", 3, 101, "other", false, true},
      {"a resend of that one", 3, 101, "other", true, false},
  };
  int runs = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(SendCopy(c.slot, c.stamp, c.name, c.resend)) << c.what;
    if (c.runs) ++runs;
    // A call that runs is answered at once, and once; one that does not, never.
    const std::vector<Decoded> replies = Replies(c.runs ? 3000 : 300, 1);
    ASSERT_EQ(replies.size(), c.runs ? 1u : 0u) << c.what;
    if (c.runs) {
      EXPECT_EQ(replies[0].id, c.slot) << c.what;
      EXPECT_EQ(replies[0].time_stamp, c.stamp) << c.what;
      EXPECT_EQ(replies[0].name, c.name) << c.what;
      EXPECT_TRUE(Replies(100).empty()) << c.what;
    }
    EXPECT_EQ(served_.runs.load(), runs) << c.what;
  }
}

TEST_F(CalledByRawPeer, ALostConnectionForgetsItsCalls) {
  TraceCapture capture;
  // One call answered and one still running when the connection goes.
  ASSERT_TRUE(SendCopy(1, 50, "echo", false));
  ASSERT_EQ(Replies(3000, 1).size(), 1u);
  ASSERT_TRUE(SendCopy(2, 300, "held", false));
  ASSERT_TRUE(WaitFor([&] { return served_.gate.waiting.load() == 1; }, 5000));
  peer_.Close();
  // The channel reconnects at once (the listener's backlog takes it): wait for the loss itself.
  ASSERT_TRUE(WaitFor([&] { return capture.Has("disconn"); }, 5000));
  Accept();
  if (HasFatalFailure()) return;
  // On the new connection the same slots and stamps are new calls.
  ASSERT_TRUE(SendCopy(1, 50, "echo", true));
  std::vector<Decoded> replies = Replies(3000, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 1);
  ASSERT_TRUE(SendCopy(2, 300, "held", true));
  ASSERT_TRUE(WaitFor([&] { return served_.gate.waiting.load() == 2; }, 5000));
  served_.gate.open = true;
  // Both held callbacks end, but only the call of this connection is answered on it.
  ASSERT_TRUE(WaitFor([&] { return served_.gate.waiting.load() == 0; }, 5000));
  replies = Replies(500);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 2);
  EXPECT_EQ(replies[0].time_stamp, 300);
  EXPECT_EQ(served_.runs.load(), 4);
}
