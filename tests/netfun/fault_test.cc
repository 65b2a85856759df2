// Faults on a channel over 127.0.0.1: a peer process killed mid-call in both directions, a peer
// that stops reading, garbage, stalled headers and floods from a raw peer. Nothing may crash,
// hang or keep a record taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "child_process.h"
#include "frames.h"
#include "netfun/net_socket.h"
#include "rpcwire.h"
#include "test_support.h"

using testsupport::ClientOfRawPeer;
using testsupport::Decoded;
using testsupport::Encode;
using testsupport::NowMs;
using testsupport::RawFrame;
using testsupport::WaitFor;

namespace {

constexpr const char* kChildEnv = "RPCWIRE_HARDENING_PEER";

using testsupport::EchoWorks;
using testsupport::Gate;

// Serves "echo" (parameters back), "hold" (waits at the gate in user_data first), "big" (a reply
// of 16 MB) and "slow" (calls "hold" back on its own channel before answering).
int Serve(CNetFun* rec, const char* name, void* user_data) {
  const std::vector<std::string> params = testsupport::PopAll(rec);
  if (std::strcmp(name, "hold") == 0 && user_data != nullptr) static_cast<Gate*>(user_data)->Wait();
  if (std::strcmp(name, "big") == 0) {
    const std::string big(16 << 20, 'b');
    return rec->PushParam(big.data(), static_cast<int>(big.size()));
  }
  if (std::strcmp(name, "slow") == 0) {
    CNetFun* back = rpc_wire(get_rpcwire(rec), "hold", "x", 1, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, 0, nullptr, 0);
    if (back != nullptr) free_rpcwire(back);
  }
  return testsupport::PushAll(rec, params);
}

int Taken(CNetSocket* ch, bool callers) {
  rpcwire::ScopedLock guard(ch->lock);
  int n = 0;
  if (callers) {
    for (const CNetFun& rec : ch->caller_slots) n += rec.in_use;
  } else {
    for (const CNetFun& rec : ch->callee_slots) n += rec.in_use;
  }
  return n;
}

// A server channel on a free port with the Serve callback, driven by raw peers.
class RawPeerFault : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    channel_ = create_rpcwire("127.0.0.1", port_, 0, -1);
    ASSERT_NE(channel_, nullptr);
    regist_rpcwire_fun(channel_, Serve, &gate_);
    ASSERT_TRUE(Connect(&peer_));
  }
  void TearDown() override {
    gate_.open = true;
    if (channel_ != nullptr) release_rpcwire(channel_);
  }
  bool Connect(testsupport::RawSocket* s) {
    return s->Connect(port_, 5000) &&
           WaitFor([&] { return rpcwire_is_connected(channel_) == 1; }, 5000);
  }
  // Frames the channel sends within timeout_ms, decoded.
  std::vector<Decoded> Replies(testsupport::RawSocket& s, size_t want, int timeout_ms) {
    std::vector<Decoded> out;
    std::vector<uint8_t> pending;
    const int64_t end = NowMs() + timeout_ms;
    while (out.size() < want && NowMs() < end) {
      std::vector<uint8_t> more = s.RecvFor(20);
      pending.insert(pending.end(), more.begin(), more.end());
      Decoded d;
      size_t used = 0;
      while (testsupport::Decode(pending, &d, &used)) {
        out.push_back(d);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
      }
    }
    return out;
  }
  static RawFrame Request(uint16_t id, const std::string& name, int32_t stamp) {
    RawFrame f;
    f.id = id;
    f.name = name;
    f.time_stamp = stamp;
    f.params = {"p" + std::to_string(stamp)};
    return f;
  }

  uint16_t port_ = 0;
  Gate gate_;
  CNetSocket* channel_ = nullptr;
  testsupport::RawSocket peer_;
};

}  // namespace

// Whatever lies between two valid frames, the frame sent after it is answered and the channel
// stays connected.
TEST_F(RawPeerFault, GarbageBetweenFramesNeverStopsTheChannel) {
  std::vector<uint8_t> header_only = Encode(Request(1, "echo", 1));
  header_only.resize(20);
  const std::vector<std::vector<uint8_t>> garbage = {
      std::vector<uint8_t>(64, 0xFF),  // len beyond the limit
      std::vector<uint8_t>(64, 0x00),  // len 0
      [] {
        RawFrame f;
        f.check_delta = 1;
        return Encode(f);
      }(),  // wrong check
      [] {
        RawFrame f;
        f.name_len_override = 40;
        return Encode(f);
      }(),  // name too long
      [] {
        RawFrame f;
        f.paramcnt_override = 3;
        return Encode(f);
      }(),  // lying paramcnt
      [] {
        RawFrame f;
        f.id = 900;
        return Encode(f);
      }(),  // id out of range
      [] {
        RawFrame f;
        f.len_override = 21;
        return Encode(f);
      }(),  // shorter than its name
      {'G', 'E', 'T',  ' ',  '/',  ' ',  'H', 'T', 'T', 'P', '/', '1',
       '.', '1', '\r', '\n', '\r', '\n', 'x', 'y', 'z', 'z', 'y'},
  };
  int32_t stamp = 100;
  for (size_t i = 0; i < garbage.size(); ++i) {
    ASSERT_TRUE(peer_.Send(Encode(Request(2, "echo", ++stamp))));
    std::vector<Decoded> r = Replies(peer_, 1, 5000);
    ASSERT_EQ(r.size(), 1u) << "before garbage " << i;
    EXPECT_EQ(r[0].time_stamp, stamp);
    ASSERT_TRUE(peer_.Send(garbage[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rpcwire_is_connected(channel_), 1) << i;
  }
  // Still answering, byte for byte, after the whole table.
  ASSERT_TRUE(peer_.Send(Encode(Request(3, "echo", 999))));
  std::vector<Decoded> r = Replies(peer_, 1, 5000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].time_stamp, 999);
  ASSERT_EQ(r[0].params.size(), 1u);
  EXPECT_EQ(r[0].params[0], "p999");
}

// A peer that sends a header (small or claiming the largest frame) and then nothing holds only
// its own connection: when it goes, the next peer is served.
TEST_F(RawPeerFault, StalledHeaderHoldsOnlyItsOwnConnection) {
  for (uint32_t claimed : {1000u, 200000000u}) {
    RawFrame f = Request(1, "echo", 5);
    f.len_override = claimed;
    std::vector<uint8_t> head = Encode(f);
    head.resize(20);
    ASSERT_TRUE(peer_.Send(head));
    EXPECT_TRUE(Replies(peer_, 1, 300).empty());
    EXPECT_EQ(rpcwire_is_connected(channel_), 1);
    peer_.Close();
    testsupport::RawSocket next;
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(channel_) == 0; }, 5000)) << claimed;
    ASSERT_TRUE(Connect(&next)) << claimed;
    ASSERT_TRUE(next.Send(Encode(Request(2, "echo", 6))));
    std::vector<Decoded> r = Replies(next, 1, 5000);
    ASSERT_EQ(r.size(), 1u) << claimed;
    EXPECT_EQ(r[0].time_stamp, 6);
    peer_ = std::move(next);
  }
}

// Far more requests than callee records while every callback waits: the 64 records are served,
// the rest dropped, and the channel answers normally afterwards.
TEST_F(RawPeerFault, FloodBeyondTheCalleeRecordsIsDropped) {
  std::vector<uint8_t> flood;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> one = Encode(Request(static_cast<uint16_t>(i % 64), "hold", 1000 + i));
    flood.insert(flood.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(peer_.Send(flood));
  ASSERT_TRUE(WaitFor([&] { return gate_.waiting.load() == rpcwire::kCalleeSlots; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gate_.waiting.load(), rpcwire::kCalleeSlots);
  gate_.open = true;
  std::vector<Decoded> r = Replies(peer_, 200, 5000);
  EXPECT_EQ(r.size(), static_cast<size_t>(rpcwire::kCalleeSlots));
  EXPECT_TRUE(WaitFor([&] { return Taken(channel_, false) == 0; }, 5000));
  ASSERT_TRUE(peer_.Send(Encode(Request(7, "echo", 4242))));
  r = Replies(peer_, 1, 5000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].time_stamp, 4242);
}

// A peer that stops reading while callbacks send it large replies: the sends block, but
// destroying the channel must still end within a bound.
TEST_F(RawPeerFault, ReleaseEndsWhileAPeerStopsReadingLargeReplies) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer_.Send(Encode(Request(i, "big", 10 + i))));
  // Let the callbacks fill every buffer between the channel and the peer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::atomic<bool> released{false};
  CNetSocket* ch = channel_;
  channel_ = nullptr;
  const int64_t start = NowMs();
  std::thread t([&] {
    release_rpcwire(ch);
    released = true;
  });
  const bool in_time = WaitFor([&] { return released.load(); }, 10000);
  const int64_t took = NowMs() - start;
  // Unblock the stuck sends either way, so the test itself always ends.
  peer_.Close();
  t.join();
  std::printf("release_rpcwire with a peer that stopped reading: %s after %lld ms\n",
              in_time ? "ended" : "still blocked", static_cast<long long>(took));
  EXPECT_TRUE(in_time) << "release_rpcwire blocked behind a send that the peer never reads";
}

// Replies produced together queue behind one that the peer stops reading: the writer stalls
// with a batch of small replies waiting behind it, and destroying the channel still ends within
// the send bound (plus a margin for a loaded machine), with every pool task done.
TEST_F(RawPeerFault, ReleaseEndsWhileSmallRepliesQueueBehindAStalledOne) {
  ASSERT_TRUE(peer_.Send(Encode(Request(0, "big", 10))));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 1; i < 40; ++i) {
    RawFrame small = Request(static_cast<uint16_t>(i), "echo", 10 + i);
    small.params = {std::string(static_cast<size_t>(i * 10), 's')};
    ASSERT_TRUE(peer_.Send(Encode(small)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::atomic<bool> released{false};
  CNetSocket* ch = channel_;
  channel_ = nullptr;
  const int64_t start = NowMs();
  std::thread t([&] {
    release_rpcwire(ch);
    released = true;
  });
  const bool in_time = WaitFor([&] { return released.load(); }, OSBASE_SEND_STALL_MS + 5000);
  const int64_t took = NowMs() - start;
  peer_.Close();
  t.join();
  EXPECT_TRUE(in_time) << "release_rpcwire took " << took << " ms behind a stalled batch";
}

// A peer that stops reading in the middle of a large reply: once the send gives up, the
// connection must end. A further reply sent after the fragment would be read by the peer as the
// rest of the large frame, so every byte that arrives must belong to the large reply, and the
// stream must end in a close rather than stay open behind half a frame.
TEST_F(RawPeerFault, APeerThatStopsReadingLosesTheConnectionNotTheFraming) {
  const std::string big(32 << 20, 'q');
  RawFrame request = Request(1, "echo", 71);
  request.params = {big};
  ASSERT_TRUE(peer_.Send(Encode(request)));
  // While the large reply is stuck, a small call queues behind it on the same connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(peer_.Send(Encode(Request(2, "echo", 72))));
  // Read nothing for longer than the send bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(OSBASE_SEND_STALL_MS + 2500));

  std::vector<uint8_t> got;
  bool closed = false;
  const int64_t end = NowMs() + 20000;
  while (!closed && NowMs() < end) {
    std::vector<uint8_t> more = peer_.RecvFor(200, &closed);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(closed) << "the connection stayed open after " << got.size() << " bytes";
  // Both calls run at once, so the small reply may come first, whole. After that, every byte up
  // to the end of the stream must belong to the large reply: header, name, parameter length,
  // then only the echoed bytes.
  const uint32_t want_len = 20 + 4 + 4 + static_cast<uint32_t>(big.size());
  size_t at = 0;
  bool saw_big = false;
  while (at + 20 <= got.size()) {
    const uint32_t len = testsupport::Get32(got, at + 8);
    const int32_t stamp = static_cast<int32_t>(testsupport::Get32(got, at + 16));
    if (stamp != 71) {
      EXPECT_EQ(stamp, 72) << "a frame at offset " << at << " that no request asked for";
      std::vector<uint8_t> rest(got.begin() + static_cast<long>(at), got.end());
      Decoded d;
      size_t used = 0;
      ASSERT_TRUE(testsupport::Decode(rest, &d, &used)) << "a partial small reply at " << at;
      EXPECT_TRUE(d.check_ok);
      at += used;
      continue;
    }
    saw_big = true;
    ASSERT_EQ(len, want_len) << "at offset " << at;
    const size_t body_end = std::min(got.size(), at + len);
    size_t foreign = body_end;
    for (size_t i = at + 28; i < body_end; ++i) {
      if (got[i] != 'q') {
        foreign = i;
        break;
      }
    }
    ASSERT_EQ(foreign, body_end) << "a byte that is not part of the large reply at offset "
                                 << foreign << " of " << got.size();
    at += len + 4;  // past the end of the stream unless the whole reply went through
  }
  EXPECT_TRUE(saw_big);
  std::printf("peer that stopped reading: %zu bytes of two replies (%u + 38), then %s\n",
              got.size(), want_len + 4, closed ? "closed" : "still open");
}

// A caller whose connection drops while it waits ends with ERR_NOT_CONNECTED, even when the
// channel has reconnected before the caller looks: the peer closes at once and the next
// connection is already waiting in the listener's backlog.
TEST(CallerFault, ALostConnectionEndsTheCallEvenAfterAFastReconnect) {
  ClientOfRawPeer client;
  CNetSocket* ch = client.ch;
  constexpr int kRounds = 40;
  int not_connected = 0;
  std::vector<int> others;
  for (int round = 0; round < kRounds; ++round) {
    // The previous round's caller returned only after the loss was registered, so this is the
    // new connection.
    ASSERT_TRUE(client.Accept()) << "round " << round;
    testsupport::RawSocket& peer = client.peer;
    CNetFun* rec = malloc_rpcwire(ch, "echo");
    ASSERT_NE(rec, nullptr) << "round " << round;
    std::atomic<int> result{1};
    std::thread caller([&] { result = rpc_wire_run(rec); });
    std::vector<uint8_t> pending;
    Decoded req{};
    testsupport::ReadFrame(peer, pending, &req, 5000);
    EXPECT_EQ(req.name, "echo") << "round " << round;
    peer.Close();
    caller.join();
    if (result == ERR_NOT_CONNECTED) {
      ++not_connected;
    } else {
      others.push_back(result);
    }
    free_rpcwire(rec);
  }
  EXPECT_EQ(not_connected, kRounds) << "first other result: " << (others.empty() ? 0 : others[0]);
}

// A call with a large request to a peer that never reads blocks in its send; when the peer goes,
// the call fails promptly and its record is free again.
TEST(CallerFault, LargeRequestToAPeerThatNeverReadsEndsWhenThePeerGoes) {
  ClientOfRawPeer client;
  ASSERT_TRUE(client.Accept());
  CNetSocket* ch = client.ch;
  testsupport::RawSocket& peer = client.peer;
  const std::string big(64 << 20, 'r');
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread caller([&] {
    CNetFun* rec = rpc_wire(ch, "echo", big.data(), static_cast<int>(big.size()), nullptr, 0,
                            nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    failed = rec == nullptr;
    if (rec != nullptr) free_rpcwire(rec);
    done = true;
  });
  // The write is under way on this connection once the first bytes wait at the peer. Closing the
  // peer any earlier would test another case: the channel connects again (the listener still
  // takes connections) and the request goes to the new peer, which reads nothing either, so the
  // call ends by the send-stall limit instead (seen under ThreadSanitizer on a loaded machine,
  // where taking the 64 MB into the record can outlast any fixed pause).
  EXPECT_TRUE(peer.WaitForBytes(30000));
  // Far more than the socket buffers hold, and the peer reads none of it: the write stays stalled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool blocked = !done.load();
  EXPECT_TRUE(blocked);
  const int64_t closed_at = NowMs();
  peer.Close();
  const bool ended = WaitFor([&] { return done.load(); }, 5000);
  std::printf("64 MB request to a peer that never reads: blocked=%d, ended %lld ms after close\n",
              blocked ? 1 : 0, static_cast<long long>(NowMs() - closed_at));
  EXPECT_TRUE(ended);
  if (!ended) peer.Close();
  caller.join();
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(Taken(ch, true), 0);
}

// A reply whose parameters contradict its header (a count larger than the parameters it holds,
// or bytes left over) fails the call instead of completing it with what could be parsed.
TEST(CallerFault, MalformedReplyFailsTheCall) {
  ClientOfRawPeer client;
  ASSERT_TRUE(client.Accept());
  CNetSocket* ch = client.ch;
  testsupport::RawSocket& peer = client.peer;
  struct Case {
    const char* what;
    int64_t paramcnt;  // -1: the true count
    std::string trailing;
  } cases[] = {{"count one too many", 2, ""}, {"bytes behind the last parameter", -1, "zz"}};
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    CNetFun* got = nullptr;
    std::thread caller([&] {
      got =
          rpc_wire(ch, "echo", "q", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
      done = true;
    });
    std::vector<uint8_t> pending;
    Decoded req{};
    testsupport::ReadFrame(peer, pending, &req, 5000);
    ASSERT_EQ(req.name, "echo") << c.what;
    RawFrame reply;
    reply.id = req.id;
    reply.active = 0;
    reply.time_stamp = req.time_stamp;
    reply.params = {"answer"};
    reply.paramcnt_override = c.paramcnt;
    if (!c.trailing.empty())
      reply.len_override = 20 + 4 + 4 + 6 + static_cast<int64_t>(c.trailing.size());
    std::vector<uint8_t> bytes = Encode(reply);
    bytes.insert(bytes.end() - 4, c.trailing.begin(), c.trailing.end());
    ASSERT_TRUE(peer.Send(bytes));
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 5000)) << c.what;
    caller.join();
    EXPECT_EQ(got, nullptr) << c.what << ": the call succeeded with "
                            << (got != nullptr ? rpcwire_get_param_count(got) : 0) << " parameters";
    if (got != nullptr) free_rpcwire(got);
  }
}

// The peer process of PeerKilledMidCallsInBothDirections: a client channel to the port in the
// environment that serves "echo" and "slow" (which calls "hold" back) until it is killed.
TEST(HardeningPeerChildProcess, Client) {
  const char* port = std::getenv(kChildEnv);
  if (port == nullptr) GTEST_SKIP() << "runs only as the peer process of a test";
  CNetSocket* ch = create_rpcwire("127.0.0.1", static_cast<uint16_t>(std::atoi(port)), 1, -1);
  ASSERT_NE(ch, nullptr);
  regist_rpcwire_fun(ch, Serve, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the parent kills it long before
  release_rpcwire(ch);
}

// A peer process killed while calls wait in both directions: every waiting caller returns at
// once, no record stays taken, and the channel takes the next process and calls work again.
TEST(ProcessFault, PeerKilledMidCallsInBothDirections) {
  const uint16_t port = testsupport::FreeTcpPort();
  Gate gate;
  CNetSocket* ch = create_rpcwire("127.0.0.1", port, 0, -1);
  ASSERT_NE(ch, nullptr);
  regist_rpcwire_fun(ch, Serve, &gate);
  auto peer =
      testsupport::StartSelf("HardeningPeerChildProcess.Client", kChildEnv, std::to_string(port));
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, 20000));
  ASSERT_TRUE(EchoWorks(ch, "before"));

  // Eight calls of "slow": each makes the peer call "hold" here, which waits at the gate.
  constexpr int kCallers = 8;
  std::atomic<int> returned{0};
  std::atomic<int64_t> last_return{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      CNetFun* rec =
          rpc_wire(ch, "slow", "s", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
      if (rec != nullptr) free_rpcwire(rec);
      last_return = NowMs();
      returned.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == kCallers; }, 20000));
  EXPECT_EQ(Taken(ch, true), kCallers);
  EXPECT_EQ(Taken(ch, false), kCallers);

  const int64_t killed_at = NowMs();
  peer->Kill();
  const bool all_back = WaitFor([&] { return returned.load() == kCallers; }, 5000);
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(all_back);
  const int64_t took = last_return.load() - killed_at;
  std::printf("every waiting caller returned %lld ms after the kill\n",
              static_cast<long long>(took));
  EXPECT_LT(took, 2000);
  EXPECT_EQ(Taken(ch, true), 0);
  // The callbacks serving the dead peer finish at the gate and give their records back.
  gate.open = true;
  EXPECT_TRUE(WaitFor([&] { return gate.waiting.load() == 0 && Taken(ch, false) == 0; }, 10000));

  peer =
      testsupport::StartSelf("HardeningPeerChildProcess.Client", kChildEnv, std::to_string(port));
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(ch) == 1; }, 20000));
  EXPECT_TRUE(EchoWorks(ch, "after"));
  peer->Kill();
  release_rpcwire(ch);
}
