// Calls end to end between two real channels on 127.0.0.1, and the caller's side against raw peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
using testsupport::RawFrame;
using testsupport::TraceCapture;
using testsupport::WaitFor;

namespace {

// Echoes every parameter back; a call named "fail" returns 1, "neg" returns -5.
int Echo(CNetFun* rec, const char* name, void*) {
  testsupport::EchoParams(rec);
  if (std::strcmp(name, "fail") == 0) return 1;
  if (std::strcmp(name, "neg") == 0) return -5;
  return 0;
}

using testsupport::Gate;

int GatedEcho(CNetFun* rec, const char* name, void* gate) {
  static_cast<Gate*>(gate)->Wait();
  return Echo(rec, name, nullptr);
}

std::string CallEcho(CNetSocket* ch, const char* name, const std::string& payload, int* result) {
  CNetFun* rec = rpc_wire(ch, name, payload.data(), static_cast<int>(payload.size()), nullptr, 0,
                          nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  *result = rec == nullptr ? -1 : 0;
  if (rec == nullptr) return {};
  const std::vector<std::string> out = testsupport::PopAll(rec);
  free_rpcwire(rec);
  return out.empty() ? std::string() : out[0];
}

int TakenCallerRecords(CNetSocket* ch) {
  rpcwire::ScopedLock guard(ch->lock);
  int n = 0;
  for (const CNetFun& rec : ch->caller_slots) n += rec.in_use;
  return n;
}

// A server channel and a client channel connected to it.
class ChannelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    server_ = create_rpcwire("127.0.0.1", port_, 0, timeout_ms_);
    ASSERT_NE(server_, nullptr);
    client_ = create_rpcwire("127.0.0.1", port_, 1, timeout_ms_);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(WaitFor(
        [&] { return rpcwire_is_connected(server_) == 1 && rpcwire_is_connected(client_) == 1; },
        5000));
  }
  void TearDown() override {
    release_rpcwire(client_);
    release_rpcwire(server_);
  }
  int timeout_ms_ = -1;
  uint16_t port_ = 0;
  CNetSocket* server_ = nullptr;
  CNetSocket* client_ = nullptr;
};

}  // namespace

TEST_F(ChannelPair, CallsGoBothWaysAtOnce) {
  regist_rpcwire_fun(server_, Echo, nullptr);
  regist_rpcwire_fun(client_, Echo, nullptr);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    CNetSocket* ch = t % 2 == 0 ? client_ : server_;
    threads.emplace_back([ch, t, &mismatches] {
      for (int i = 0; i < 100; ++i) {
        const std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i) +
                                    std::string(static_cast<size_t>(i * 37 % 5000), 'x');
        int r;
        if (CallEcho(ch, "echo", payload, &r) != payload || r != 0) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A channel makes its caller records with its first outgoing call: the server that has only
// answered keeps none, and calls out after idling all the same, byte for byte, both ways at once.
TEST_F(ChannelPair, CallerRecordsAreMadeOnTheFirstCallOut) {
  regist_rpcwire_fun(server_, Echo, nullptr);
  regist_rpcwire_fun(client_, Echo, nullptr);
  EXPECT_EQ(server_->caller_slots.get(), nullptr);
  EXPECT_EQ(client_->caller_slots.get(), nullptr);
  int r = -1;
  for (int i = 0; i < 20; ++i) {
    const std::string payload = "in " + std::to_string(i);
    EXPECT_EQ(CallEcho(client_, "echo", payload, &r), payload);
    EXPECT_EQ(r, 0);
  }
  EXPECT_NE(client_->caller_slots.get(), nullptr);
  EXPECT_EQ(server_->caller_slots.get(), nullptr) << "answering made caller records";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    CNetSocket* ch = t % 2 == 0 ? server_ : client_;
    threads.emplace_back([ch, t, &mismatches] {
      for (int i = 0; i < 50; ++i) {
        const std::string payload = "out " + std::to_string(t) + "-" + std::to_string(i);
        int result;
        if (CallEcho(ch, "echo", payload, &result) != payload || result != 0) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_NE(server_->caller_slots.get(), nullptr);
  EXPECT_EQ(TakenCallerRecords(server_), 0);
  EXPECT_EQ(TakenCallerRecords(client_), 0);
}

// Many threads on each side of one connection at once, with frames from empty to several MB in
// both directions: small frames then queue behind large ones and leave together, and every reply
// must still be its own request's bytes, in full.
TEST_F(ChannelPair, ManyCallersWithFramesOfEverySizeGetTheirOwnBytesBack) {
  TraceCapture capture;
  regist_rpcwire_fun(server_, Echo, nullptr);
  regist_rpcwire_fun(client_, Echo, nullptr);
  const size_t sizes[] = {0, 1, 16, 300, 4096, 9000, 70000, 1 << 20, 3 << 20};
  constexpr int kThreads = 24;
  constexpr int kSmallCalls = 40;
  std::atomic<int> mismatches{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    CNetSocket* ch = t % 3 == 0 ? server_ : client_;
    threads.emplace_back([&, ch, t] {
      auto payload = [t](int i, size_t n) {
        std::string p(n, '\0');
        for (size_t b = 0; b < n; ++b) p[b] = static_cast<char>((b * 131 + t * 17 + i * 7) & 0xff);
        if (n >= 8) std::memcpy(p.data(), &t, sizeof t), std::memcpy(p.data() + 4, &i, sizeof i);
        return p;
      };
      // Each thread starts at another size, so large and small frames overlap throughout.
      for (int i = 0; i < 9; ++i) {
        const std::string p = payload(i, sizes[(i + t) % 9]);
        int r;
        if (CallEcho(ch, "echo", p, &r) != p || r != 0) mismatches.fetch_add(1);
        calls.fetch_add(1);
        for (int k = 0; k < kSmallCalls / 9; ++k) {
          const std::string q = payload(100 + i * 10 + k, 8 + static_cast<size_t>((t + k) % 40));
          if (CallEcho(ch, "echo", q, &r) != q || r != 0) mismatches.fetch_add(1);
          calls.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(calls.load(), kThreads * 9 * (1 + kSmallCalls / 9));
  EXPECT_FALSE(capture.Has("not valid"));
  EXPECT_FALSE(capture.Has("disconn"));
}

// All 64 caller records of one channel busy with small calls: requests and replies queue up and
// leave many to one write. Every call must complete with its own bytes.
TEST_F(ChannelPair, SixtyFourCallersOnOneChannelAllComplete) {
  TraceCapture capture;
  regist_rpcwire_fun(server_, Echo, nullptr);
  constexpr int kThreads = 64;
  constexpr int kCalls = 300;
  std::atomic<int> mismatches{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string p = std::to_string(t) + ":" + std::to_string(i) + "/0123456789";
        int r;
        if (CallEcho(client_, "echo", p, &r) != p || r != 0) mismatches.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  const bool all = WaitFor([&] { return done.load() == kThreads; }, 60000);
  if (!all) {
    for (const auto& line : capture.Lines()) {
      if (line.level <= 2) std::printf("trace %d: %s\n", line.level, line.text.c_str());
    }
    // Unblock the callers that still wait, so the test ends.
    release_rpcwire(server_);
    server_ = nullptr;
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(mismatches.load(), 0);
}

// Callbacks that block (at a gate the test opens at the end) take none of the time of the quick
// calls on the same channel: each quick call, made one after another or by many callers at once,
// is answered with its own echo well within a second while the blocked ones are still inside.
TEST_F(ChannelPair, BlockedCallbacksDoNotHoldUpQuickCallsOnTheirChannel) {
  struct Case {
    int blocked;  // calls blocked in their callbacks throughout
    int callers;  // threads making quick calls at once
    int calls;    // quick calls each
  };
  const Case cases[] = {{1, 1, 30}, {1, 16, 10}, {8, 8, 10}, {24, 32, 5}};
  constexpr int64_t kAnswerMs = 1000;
  struct Blocking {
    Gate gate;
    static int Serve(CNetFun* rec, const char* name, void* self) {
      if (std::strcmp(name, "block") == 0) static_cast<Blocking*>(self)->gate.Wait();
      return Echo(rec, name, nullptr);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("blocked " + std::to_string(c.blocked) + ", callers " + std::to_string(c.callers));
    Blocking blocking;
    regist_rpcwire_fun(server_, Blocking::Serve, &blocking);
    std::atomic<int> blocked_ok{0};
    std::vector<std::thread> blocked;
    for (int i = 0; i < c.blocked; ++i) {
      blocked.emplace_back([&, i] {
        const std::string p = "blocked " + std::to_string(i);
        int r;
        if (CallEcho(client_, "block", p, &r) == p && r == 0) blocked_ok.fetch_add(1);
      });
    }
    const bool inside = WaitFor([&] { return blocking.gate.waiting.load() == c.blocked; }, 10000);
    EXPECT_TRUE(inside) << blocking.gate.waiting.load() << " of " << c.blocked << " blocked";
    std::atomic<int> wrong{0}, late{0};
    std::atomic<int64_t> slowest{0};
    std::vector<std::thread> quick;
    for (int t = 0; t < c.callers && inside; ++t) {
      quick.emplace_back([&, t] {
        for (int i = 0; i < c.calls; ++i) {
          const std::string p = "quick " + std::to_string(t) + "/" + std::to_string(i);
          const int64_t start = testsupport::NowMs();
          int r;
          const bool echoed = CallEcho(client_, "echo", p, &r) == p && r == 0;
          const int64_t took = testsupport::NowMs() - start;
          wrong.fetch_add(echoed ? 0 : 1);
          late.fetch_add(took > kAnswerMs ? 1 : 0);
          int64_t seen = slowest.load();
          while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
          }
        }
      });
    }
    for (auto& th : quick) th.join();
    // Still inside: the quick calls were answered beside them, not after them.
    EXPECT_EQ(blocking.gate.waiting.load(), c.blocked);
    blocking.gate.open = true;
    for (auto& th : blocked) th.join();
    std::printf("blocked %d, callers %d: slowest quick call %lld ms\n", c.blocked, c.callers,
                static_cast<long long>(slowest.load()));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(late.load(), 0) << "the slowest quick call took " << slowest.load() << " ms";
    EXPECT_EQ(blocked_ok.load(), c.blocked);
    EXPECT_TRUE(WaitFor([&] { return blocking.gate.waiting.load() == 0; }, 10000));
  }
}

TEST_F(ChannelPair, CallbackCallsOutOnItsOwnChannelAndOnAnother) {
  // A second pair for the call that leaves through another channel.
  const uint16_t port2 = testsupport::FreeTcpPort();
  CNetSocket* far_server = create_rpcwire("127.0.0.1", port2, 0, -1);
  CNetSocket* far_client = create_rpcwire("127.0.0.1", port2, 1, -1);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(far_client) == 1; }, 5000));
  regist_rpcwire_fun(far_server, Echo, nullptr);
  regist_rpcwire_fun(client_, Echo, nullptr);
  struct Ctx {
    CNetSocket* far;
  } ctx{far_client};
  regist_rpcwire_fun(
      server_,
      [](CNetFun* rec, const char*, void* p) {
        char in[8] = {};
        rec->PopParam(in, sizeof in);
        // Nested on the same channel: the reply must come through while this call is served.
        int r1, r2;
        const std::string back = CallEcho(get_rpcwire(rec), "echo", std::string("same:") + in, &r1);
        const std::string far = CallEcho(static_cast<Ctx*>(p)->far, "echo", "far", &r2);
        const std::string out = back + "|" + far;
        rec->PushParam(out.data(), static_cast<int>(out.size()));
        return r1 == 0 && r2 == 0 ? 0 : -1;
      },
      &ctx);
  int r;
  EXPECT_EQ(CallEcho(client_, "outer", "ab", &r), "same:ab|far");
  EXPECT_EQ(r, 0);
  release_rpcwire(far_client);
  release_rpcwire(far_server);
}

TEST_F(ChannelPair, SixtyFifthCallerWaitsForAFreeRecord) {
  TraceCapture capture;
  Gate gate;
  regist_rpcwire_fun(server_, GatedEcho, &gate);
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] {
      int r;
      if (CallEcho(client_, "echo", "x", &r) == "x") ok.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 64; }, 10000));
  EXPECT_EQ(TakenCallerRecords(client_), 64);
  std::atomic<CNetFun*> extra{nullptr};
  std::thread waiter([&] { extra = malloc_rpcwire(client_, "late"); });
  ASSERT_TRUE(WaitFor([&] { return capture.Count("late GetRpcWire sleep 20.", 5) >= 3; }, 5000));
  EXPECT_EQ(extra.load(), nullptr);
  gate.open = true;
  waiter.join();
  for (auto& th : callers) th.join();
  EXPECT_EQ(ok.load(), 64);
  ASSERT_NE(extra.load(), nullptr);
  EXPECT_EQ(free_rpcwire(extra.load()), 0);
}

TEST_F(ChannelPair, ReleasingAWaitingRecordEndsItsRun) {
  Gate gate;
  regist_rpcwire_fun(server_, GatedEcho, &gate);
  CNetFun* rec = malloc_rpcwire(client_, "echo");
  ASSERT_NE(rec, nullptr);
  std::atomic<int> result{1};
  std::thread runner([&] { result = rpc_wire_run(rec); });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }, 5000));
  EXPECT_EQ(free_rpcwire(rec), 0);
  runner.join();
  EXPECT_EQ(result.load(), ERR_WAIT_REPLY);
  // The callback still waits at the gate, which lives in this frame: let it pass and leave.
  gate.open = true;
  EXPECT_TRUE(WaitFor([&] { return gate.waiting.load() == 0; }, 10000));
}

TEST_F(ChannelPair, NonZeroResultsFailTheCallButNotTheRun) {
  TraceCapture capture;
  regist_rpcwire_fun(server_, Echo, nullptr);
  int v = 3;
  EXPECT_EQ(
      rpc_wire(client_, "fail", &v, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
      nullptr);
  EXPECT_TRUE(capture.Has("File:netfun CNetSocket::Call(Line:548) fail return error.1", 1));
  CNetFun* rec = malloc_rpcwire(client_, "neg");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(
      rpcwire_push_param(rec, &v, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
      0);
  EXPECT_EQ(rpc_wire_run(rec), -5);
  EXPECT_EQ(rpcwire_get_param_count(rec), 0);  // no parameters come with a failed result
  EXPECT_EQ(rec->in_use, 1);                   // the run leaves the record taken
  EXPECT_EQ(free_rpcwire(rec), 0);
  // A second push-run-pop cycle on a fresh record works after all that.
  int r;
  EXPECT_EQ(CallEcho(client_, "echo", "again", &r), "again");
}

TEST_F(ChannelPair, NameLengthAndCalleeRecordChecks) {
  TraceCapture capture;
  const std::string n31(31, 'a'), n32(32, 'a');
  CNetFun* rec = malloc_rpcwire(client_, n31.c_str());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(free_rpcwire(rec), 0);
  EXPECT_EQ(malloc_rpcwire(client_, n32.c_str()), nullptr);
  EXPECT_EQ(malloc_rpcwire(client_, ""), nullptr);
  EXPECT_EQ(malloc_rpcwire(client_, nullptr), nullptr);
  EXPECT_EQ(malloc_rpcwire(nullptr, "x"), nullptr);
  EXPECT_EQ(capture.Count("GetRpcWire"), 1);  // the one successful take; refusals trace nothing
  // A callee record, as a callback gets it, cannot be run or freed by the application.
  std::atomic<int> run_result{0}, free_result{0};
  struct Ctx {
    std::atomic<int>* run;
    std::atomic<int>* free;
  } ctx{&run_result, &free_result};
  regist_rpcwire_fun(
      server_,
      [](CNetFun* callee, const char*, void* p) {
        static_cast<Ctx*>(p)->run->store(rpc_wire_run(callee));
        static_cast<Ctx*>(p)->free->store(free_rpcwire(callee));
        return 0;
      },
      &ctx);
  int r;
  CallEcho(client_, "probe", "x", &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(run_result.load(), ERR_STATE);
  EXPECT_EQ(free_result.load(), -1);
}

TEST_F(ChannelPair, StampsAreUniquePerTakingOfARecord) {
  int32_t last = 0;
  for (int i = 0; i < 200; ++i) {
    CNetFun* rec = malloc_rpcwire(client_, "stamp");
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->id, 0);  // the lowest free record is reused every time
    if (i > 0) {
      EXPECT_GT(rec->time_stamp, last) << i;
    }
    last = rec->time_stamp;
    free_rpcwire(rec);
  }
}

TEST_F(ChannelPair, HighestSlotIndexIsTracedOnlyWhenItRises) {
  TraceCapture capture;
  const int before = rpcwire::MaxSlotIndex();
  if (before >= 62) GTEST_SKIP() << "this process has already used nearly every slot";
  std::vector<CNetFun*> taken;
  for (int i = 0; i <= before + 1; ++i) taken.push_back(malloc_rpcwire(client_, "max"));
  for (CNetFun* rec : taken) free_rpcwire(rec);
  for (int i = 0; i <= before + 1; ++i)
    taken[static_cast<size_t>(i)] = malloc_rpcwire(client_, "max");
  for (CNetFun* rec : taken) free_rpcwire(rec);
  EXPECT_EQ(capture.Count("rpc wire malloc max id = " + std::to_string(before + 1), 5), 1);
  EXPECT_EQ(capture.Count("rpc wire malloc max id"), 1);
}

TEST_F(ChannelPair, DestroyingAChannelWaitsForItsRunningCallbacks) {
  // Callbacks still sleeping when their channel goes: the destructor must wait for them (and
  // the sanitizers would see any touch of freed memory).
  struct Counts {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
  } counts;
  regist_rpcwire_fun(
      server_,
      [](CNetFun* rec, const char*, void* p) {
        Counts* c = static_cast<Counts*>(p);
        c->entered.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rec->PushParam("late", 4);
        c->finished.fetch_add(1);
        return 0;
      },
      &counts);
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      int r;
      CallEcho(client_, "slow", "x", &r);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return counts.entered.load() == 16; }, 5000));
  release_rpcwire(server_);
  server_ = nullptr;
  EXPECT_EQ(counts.finished.load(),
            16);  // every running callback ended before the channel was freed
  for (auto& th : callers) th.join();
}

TEST_F(ChannelPair, ACallbackMayReleaseItsOwnChannel) {
  regist_rpcwire_fun(
      server_,
      [](CNetFun* rec, const char*, void*) {
        release_rpcwire(get_rpcwire(rec));  // neither deadlocks nor touches the freed channel
        return 0;
      },
      nullptr);
  int r;
  CallEcho(client_, "suicide", "x", &r);
  EXPECT_NE(r, 0);  // the caller sees the loss, not a reply
  server_ = nullptr;
  EXPECT_TRUE(WaitFor([&] { return rpcwire_is_connected(client_) == 0; }, 5000));
}

TEST_F(ChannelPair, CalleeRecordsOfLostCallsAreReleased) {
  Gate gate;
  regist_rpcwire_fun(server_, GatedEcho, &gate);
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] {
      int r;
      CallEcho(client_, "lost", "x", &r);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 64; }, 10000));
  // The connection goes while all 64 callbacks run. Cut at the socket, not by releasing the
  // client: a channel may only be released once no thread is inside a call on it.
  testsupport::CutConnection(client_->sock_fd.load());
  for (auto& th : callers) th.join();
  release_rpcwire(client_);
  client_ = nullptr;
  gate.open = true;
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 0; }, 10000));
  // The server still holds its listening socket and takes the next peer, with free records.
  client_ = create_rpcwire("127.0.0.1", port_, 1, -1);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(client_) == 1; }, 5000));
  int r;
  EXPECT_EQ(CallEcho(client_, "echo", "served", &r), "served");
}

// The caller's side against a hand-driven peer.
class CallerAgainstRawPeer : public ::testing::Test {
 protected:
  // port 0: any free port; else the port of a PortHold, which the listener shares.
  void Connect(int timeout_ms, uint16_t port = 0) {
    listener_ = std::make_unique<testsupport::RawListener>(port, port != 0);
    ASSERT_TRUE(listener_->valid());
    channel_ = create_rpcwire("127.0.0.1", listener_->port(), 1, timeout_ms);
    ASSERT_NE(channel_, nullptr);
    peer_ = listener_->Accept(5000);
    ASSERT_TRUE(peer_.valid());
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(channel_) == 1; }, 5000));
  }
  void TearDown() override { release_rpcwire(channel_); }
  bool ReadFrame(Decoded* d, int timeout_ms) {
    return testsupport::ReadFrame(peer_, pending_, d, timeout_ms);
  }
  std::unique_ptr<testsupport::RawListener> listener_;
  testsupport::RawSocket peer_;
  CNetSocket* channel_ = nullptr;
  std::vector<uint8_t> pending_;
};

TEST_F(CallerAgainstRawPeer, APeerThatAnswersOnlyTheResendCompletesTheCall) {
  TraceCapture capture;
  Connect(200);
  CNetFun* rec = malloc_rpcwire(channel_, "echo");
  ASSERT_NE(rec, nullptr);
  std::atomic<int> result{1};
  std::thread runner([&] { result = rpc_wire_run(rec); });
  Decoded first, second;
  ASSERT_TRUE(ReadFrame(&first, 3000));
  ASSERT_TRUE(ReadFrame(&second, 3000));  // the resend, after about 200 ms
  EXPECT_EQ(first.time_stamp, second.time_stamp);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.result, ERR_WAIT_REPLY);
  RawFrame reply;
  reply.id = second.id;
  reply.name = "echo";
  reply.active = 0;
  reply.time_stamp = second.time_stamp;
  reply.params = {"answer"};
  ASSERT_TRUE(peer_.Send(Encode(reply)));
  runner.join();
  EXPECT_EQ(result.load(), 0);
  char out[8] = {};
  EXPECT_EQ(rec->PopParam(out, sizeof out), 6);
  EXPECT_STREQ(out, "answer");
  EXPECT_TRUE(capture.Has("echo(0) repeat call send = 28.", 5));
  free_rpcwire(rec);
}

TEST_F(CallerAgainstRawPeer, WithoutResendsTheWaitIsReportedEveryFiveSeconds) {
  TraceCapture capture;
  Connect(-1);
  CNetFun* rec = malloc_rpcwire(channel_, "quiet");
  ASSERT_NE(rec, nullptr);
  std::atomic<int> result{1};
  const int64_t start = testsupport::NowMs();
  std::thread runner([&] { result = rpc_wire_run(rec); });
  ASSERT_TRUE(WaitFor([&] { return capture.Has("quiet(0) 5s not reply.", 5); }, 9000));
  const int64_t waited = testsupport::NowMs() - start;
  EXPECT_GE(waited, 4900);
  EXPECT_EQ(result.load(), 1);  // still waiting
  EXPECT_FALSE(capture.Has("repeat call"));
  free_rpcwire(rec);
  runner.join();
  EXPECT_EQ(result.load(), ERR_WAIT_REPLY);
  Decoded d;
  EXPECT_TRUE(ReadFrame(&d, 100));
  EXPECT_FALSE(ReadFrame(&d, 100));  // sent exactly once
}

TEST_F(CallerAgainstRawPeer, PeerDyingMidCallEndsTheCallAndTheChannelReconnects) {
  TraceCapture capture;
  // While the peer is away nothing may answer on its port, or the channel would rightly connect
  // again before the peer is back: the hold keeps the port from any other socket meanwhile.
  testsupport::PortHold hold;
  ASSERT_TRUE(hold.valid());
  Connect(-1, hold.port());
  const std::string connected = "RpcWire(" + std::to_string(channel_->conx_handle) + ") Connected.";
  CNetFun* rec = malloc_rpcwire(channel_, "echo");
  ASSERT_NE(rec, nullptr);
  std::atomic<int> result{1};
  std::atomic<int64_t> ended_at{0};
  std::thread runner([&] {
    result = rpc_wire_run(rec);
    ended_at = testsupport::NowMs();
  });
  Decoded d;
  ASSERT_TRUE(ReadFrame(&d, 3000));
  const int64_t closed_at = testsupport::NowMs();
  // The listener first: with the peer gone first, the channel could connect again into the
  // listener's backlog before it closed.
  listener_->Close();
  peer_.Close();
  runner.join();
  EXPECT_EQ(result.load(), ERR_NOT_CONNECTED);
  EXPECT_LT(ended_at.load() - closed_at, 1000);  // about 100 ms; generous for loaded machines
  EXPECT_EQ(rec->in_use, 0);                     // the loss released the record
  // Every lost connection is a warning, a peer's close included.
  EXPECT_TRUE(capture.Has("disconn", 2));
  EXPECT_FALSE(capture.Has("disconn", 5));
  EXPECT_EQ(capture.Count(connected, 5), 1);
  // The peer comes back on the same port, as a real channel: calls go through without a Start.
#ifdef _WIN32
  hold.Release();  // a Windows listener takes its port exclusively
#endif
  CNetSocket* back = create_rpcwire("127.0.0.1", hold.port(), 0, -1);
  ASSERT_NE(back, nullptr);
  hold.Release();
  regist_rpcwire_fun(back, Echo, nullptr);
  // The channel is connected before it says so: wait for its word, not only its state.
  ASSERT_TRUE(WaitFor(
      [&] { return rpcwire_is_connected(channel_) == 1 && capture.Count(connected, 5) == 2; },
      5000));
  int r;
  EXPECT_EQ(CallEcho(channel_, "echo", "back", &r), "back");
  release_rpcwire(back);
}

// Calls that queue behind a write the peer never takes: when the peer resets the connection, the
// stalled call and the calls queued behind it fail their sends (ERR_SEND), while a call whose
// request had gone out before ends as a lost connection (ERR_NOT_CONNECTED), not as a failed send.
TEST_F(CallerAgainstRawPeer, AFailedWriteFailsTheFramesItCarriedAndNoOther) {
  Connect(-1);
  auto take = [this](const char* name, const std::string& param) {
    CNetFun* rec = malloc_rpcwire(channel_, name);
    if (rec != nullptr) rec->PushParam(param.data(), static_cast<int>(param.size()));
    return rec;
  };
  auto run = [](CNetFun* rec, std::atomic<int>* result) {
    *result = rpc_wire_run(rec);
    free_rpcwire(rec);
  };
  CNetFun* early_rec = take("early", "x");
  // Far more than the socket buffers hold: its write stalls, since the peer reads no more.
  CNetFun* big_rec = take("big", std::string(48 << 20, 'b'));
  constexpr int kQueued = 8;
  CNetFun* queued_recs[kQueued];
  for (CNetFun*& rec : queued_recs) rec = take("small", std::string(16, 's'));
  ASSERT_NE(early_rec, nullptr);
  ASSERT_NE(big_rec, nullptr);
  for (CNetFun* rec : queued_recs) ASSERT_NE(rec, nullptr);

  std::atomic<int> early{1}, big{1};
  std::thread early_thread(run, early_rec, &early);
  Decoded d;
  ASSERT_TRUE(ReadFrame(&d, 3000));  // out whole; it waits for a reply that never comes
  std::thread big_thread(run, big_rec, &big);
  // A frame stays in flight from its preparing until the write that carried it has ended.
  auto in_flight = [](CNetFun* rec) { return rec->in_flight.load() != 0; };
  ASSERT_TRUE(WaitFor([&] { return in_flight(big_rec); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(in_flight(big_rec));  // stalled, not finished
  std::atomic<int> queued[kQueued];
  std::vector<std::thread> queued_threads;
  for (int i = 0; i < kQueued; ++i) {
    queued[i] = 1;
    queued_threads.emplace_back(run, queued_recs[i], &queued[i]);
  }
  // Every small frame waits behind the stalled write.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (CNetFun* rec : queued_recs) {
          if (!in_flight(rec)) return false;
        }
        return true;
      },
      5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Closing with unread bytes in its receive queue makes the peer reset the connection.
  peer_.Close();
  big_thread.join();
  for (auto& th : queued_threads) th.join();
  early_thread.join();
  EXPECT_EQ(big.load(), ERR_SEND);
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(queued[i].load(), ERR_SEND) << "queued call " << i;
  EXPECT_EQ(early.load(), ERR_NOT_CONNECTED);
}
