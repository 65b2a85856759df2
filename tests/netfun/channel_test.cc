// A channel driven byte by byte from a raw socket: reassembly, validation, requests and replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_helpers.h"
#include "conx.h"
#include "frames.h"
#include "loop/io_loop.h"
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

// Pops every parameter and pushes it back: the reply carries the request's parameters.
int EchoCallback(CNetFun* rec, const char*, void* user_data) {
  if (user_data != nullptr) static_cast<std::atomic<int>*>(user_data)->fetch_add(1);
  return testsupport::EchoParams(rec);
}

class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<testsupport::RawListener>();
    ASSERT_TRUE(listener_->valid());
    channel_ = create_rpcwire("127.0.0.1", listener_->port(), 1, timeout_ms_);
    ASSERT_NE(channel_, nullptr);
    peer_ = listener_->Accept(5000);
    ASSERT_TRUE(peer_.valid());
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(channel_) == 1; }, 5000));
  }
  void TearDown() override { release_rpcwire(channel_); }

  // The next complete frame the channel sends, within timeout_ms.
  bool ReadFrame(Decoded* d, int timeout_ms = 3000) {
    return testsupport::ReadFrame(peer_, pending_, d, timeout_ms);
  }
  // True when the channel sends nothing within ms.
  bool Silent(int ms) { return peer_.RecvFor(ms).empty() && pending_.empty(); }

  static RawFrame Request(uint16_t id, const std::string& param, int32_t stamp = 77) {
    RawFrame f;
    f.id = id;
    f.name = "echo";
    f.time_stamp = stamp;
    f.params = {param};
    return f;
  }

  int timeout_ms_ = -1;
  std::unique_ptr<testsupport::RawListener> listener_;
  testsupport::RawSocket peer_;
  CNetSocket* channel_ = nullptr;
  std::vector<uint8_t> pending_;
};

}  // namespace

// Requests that arrive together, some of them blocking in their callback: every quick one is
// answered within a second while the blocking ones are still inside, also one whose pool task
// goes on with a blocking call behind it; the blocking ones are answered once they are let go.
TEST_F(RawPeerTest, QuickCallsAreAnsweredWhileTheCallsBesideThemBlock) {
  const std::vector<std::vector<std::string>> cases = {
      {"block", "echo"},
      {"block", "echo", "block"},
      {"echo", "echo", "block", "echo", "block", "echo"},
  };
  constexpr int64_t kAnswerMs = 1000;
  struct Blocking {
    testsupport::Gate gate;
    static int Serve(CNetFun* rec, const char* name, void* self) {
      if (std::strcmp(name, "block") == 0) static_cast<Blocking*>(self)->gate.Wait();
      return testsupport::EchoParams(rec);
    }
  };
  int32_t stamp = 1000;
  for (const std::vector<std::string>& names : cases) {
    std::string shown;
    for (const std::string& n : names) shown += n + " ";
    SCOPED_TRACE(shown);
    Blocking blocking;
    ASSERT_EQ(regist_rpcwire_fun(channel_, Blocking::Serve, &blocking), 0);
    std::vector<uint8_t> all;
    std::map<int32_t, std::string> quick, blocked;  // by stamp: the parameter sent
    for (size_t i = 0; i < names.size(); ++i) {
      RawFrame f = Request(static_cast<uint16_t>(i), "param " + std::to_string(stamp), stamp);
      f.name = names[i];
      (names[i] == "block" ? blocked : quick)[stamp] = f.params[0];
      const std::vector<uint8_t> one = Encode(f);
      all.insert(all.end(), one.begin(), one.end());
      ++stamp;
    }
    const int64_t sent = testsupport::NowMs();
    ASSERT_TRUE(peer_.Send(all));
    // One write, so the requests arrive together.
    std::map<int32_t, std::string> answered;
    Decoded d;
    while (answered.size() < quick.size() && ReadFrame(&d, static_cast<int>(kAnswerMs))) {
      EXPECT_EQ(d.active, 0);
      EXPECT_EQ(d.result, 0);
      answered[d.time_stamp] = d.params.size() == 1 ? d.params[0] : "(not one parameter)";
    }
    const int64_t took = testsupport::NowMs() - sent;
    EXPECT_EQ(answered, quick) << "after " << took << " ms";
    EXPECT_LE(took, kAnswerMs);
    EXPECT_EQ(blocking.gate.waiting.load(), static_cast<int>(blocked.size()));
    blocking.gate.open = true;
    answered.clear();
    while (answered.size() < blocked.size() && ReadFrame(&d, 10000)) {
      answered[d.time_stamp] = d.params.size() == 1 ? d.params[0] : "(not one parameter)";
    }
    EXPECT_EQ(answered, blocked);
    EXPECT_TRUE(WaitFor([&] { return blocking.gate.waiting.load() == 0; }, 10000));
  }
}

TEST_F(RawPeerTest, RequestWithoutCallbackIsAnsweredByteForByte) {
  TraceCapture capture;
  const std::vector<uint8_t> request = {0x03, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1D,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03,
                                        0x00, 0x00, 0x61, 0x62, 0x63, 0x02, 0x00, 0x00, 0x00,
                                        0x68, 0x69, 0x21, 0x00, 0x00, 0x00};
  ASSERT_TRUE(peer_.Send(request));
  const std::vector<uint8_t> reply = peer_.Recv(27);
  const std::vector<uint8_t> expected = {0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x17,
                                         0x00, 0x00, 0x00, 0x20, 0xFC, 0xFF, 0xFF, 0xE8, 0x03,
                                         0x00, 0x00, 0x61, 0x62, 0x63, 0x3A, 0xFC, 0xFF, 0xFF};
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(capture.Has("NO register process callback fun.", 1));
}

TEST_F(RawPeerTest, FramesAreReassembledHoweverTheBytesArrive) {
  std::atomic<int> served{0};
  regist_rpcwire_fun(channel_, EchoCallback, &served);
  // Two frames in one send: both are answered. They are served on pool threads at once, so
  // the replies may come in either order.
  std::vector<uint8_t> two = Encode(Request(1, "first"));
  std::vector<uint8_t> second = Encode(Request(2, "second"));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(peer_.Send(two));
  Decoded replies[2];
  ASSERT_TRUE(ReadFrame(&replies[0]));
  ASSERT_TRUE(ReadFrame(&replies[1]));
  if (replies[0].id == 2) std::swap(replies[0], replies[1]);
  EXPECT_EQ(replies[0].id, 1);
  ASSERT_EQ(replies[0].params.size(), 1u);
  EXPECT_EQ(replies[0].params[0], "first");
  Decoded& d = replies[1];
  EXPECT_EQ(d.id, 2);
  ASSERT_EQ(d.params.size(), 1u);
  EXPECT_EQ(d.params[0], "second");
  EXPECT_EQ(d.time_stamp, 77);
  EXPECT_EQ(d.active, 0);
  EXPECT_TRUE(d.check_ok);

  // One byte at a time: nothing until the last byte, exactly 20 bytes start nothing.
  const std::vector<uint8_t> slow = Encode(Request(5, "slowly"));
  for (size_t i = 0; i + 1 < slow.size(); ++i) {
    ASSERT_TRUE(peer_.Send(&slow[i], 1));
    if (i == 19 || i == slow.size() - 2) {
      EXPECT_TRUE(Silent(60)) << i;
    }
  }
  ASSERT_TRUE(peer_.Send(&slow.back(), 1));
  ASSERT_TRUE(ReadFrame(&d));
  EXPECT_EQ(d.id, 5);
  EXPECT_EQ(d.params[0], "slowly");
  EXPECT_EQ(served.load(), 3);
}

TEST_F(RawPeerTest, InvalidHeadsDropEverythingHeld) {
  TraceCapture capture;
  regist_rpcwire_fun(channel_, EchoCallback, nullptr);
  struct Case {
    const char* what;
    RawFrame frame;
  };
  RawFrame off_by_one = Request(1, "x");
  off_by_one.check_delta = 1;
  RawFrame huge = Request(1, "x");
  huge.len_override = 300000000;
  RawFrame zero_len = Request(1, "x");
  zero_len.len_override = 0;
  const RawFrame before = Request(7, "before");
  for (const Case& c : {Case{"check off by one", off_by_one}, Case{"len 300000000", huge},
                        Case{"len 0", zero_len}}) {
    capture.Clear();
    // A good frame, the bad one and a good one behind it in the same send (one segment on
    // loopback, so one receive): the first is served, the rest is dropped.
    std::vector<uint8_t> bytes = Encode(before);
    const size_t routed = bytes.size();
    std::vector<uint8_t> bad = Encode(c.frame);
    if (c.frame.len_override == 300000000) bad.resize(24);  // just the head and a few bytes
    std::vector<uint8_t> good = Encode(Request(2, "behind"));
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    ASSERT_TRUE(peer_.Send(bytes));
    // The warning tells how many bytes went and from which peer.
    const std::string expected =
        "File:netfun CNetSocket::ProcessRecvMsg(Line:809) recv a msg, but the head not valid. "
        "rpcwire(" +
        std::to_string(channel_->conx_handle) + ") drops " + std::to_string(bytes.size() - routed) +
        " bytes from 127.0.0.1:" + std::to_string(peer_.LocalPort()) + ".";
    ASSERT_TRUE(
        WaitFor([&] { return capture.Has("recv a msg, but the head not valid.", 2); }, 3000))
        << c.what;
    EXPECT_EQ(capture.Count(expected, 2), 1) << c.what;
    EXPECT_EQ(capture.Count("head not valid"), 1) << c.what;
    Decoded first;
    ASSERT_TRUE(ReadFrame(&first)) << c.what;
    EXPECT_EQ(first.id, 7) << c.what;
    EXPECT_TRUE(Silent(100)) << c.what;
    EXPECT_FALSE(capture.Has("CNetSocket resize")) << c.what;
    // Reassembly starts afresh with the next bytes.
    ASSERT_TRUE(peer_.Send(Encode(Request(3, "after"))));
    Decoded d;
    ASSERT_TRUE(ReadFrame(&d)) << c.what;
    EXPECT_EQ(d.id, 3) << c.what;
  }
}

TEST_F(RawPeerTest, FramesOutsideTheLimitsAreConsumedSilently) {
  std::atomic<int> served{0};
  regist_rpcwire_fun(channel_, EchoCallback, &served);
  RawFrame id64 = Request(64, "x");
  RawFrame name32 = Request(1, "x");
  name32.name = std::string(32, 'n');
  RawFrame short_len = Request(1, "x");
  // len 30 leaves 10 bytes behind the header, but name_len claims 20: the name would run past
  // the frame. The check is right, so only the length test can refuse it.
  short_len.name = std::string(10, 's');
  short_len.params.clear();
  short_len.len_override = 30;
  short_len.name_len_override = 20;
  RawFrame many = Request(1, "x");
  many.paramcnt_override = 1281;
  for (const RawFrame& bad : {id64, name32, short_len, many}) {
    std::vector<uint8_t> bytes = Encode(bad);
    std::vector<uint8_t> good = Encode(Request(9, "next"));
    bytes.insert(bytes.end(), good.begin(), good.end());
    ASSERT_TRUE(peer_.Send(bytes));
    Decoded d;
    ASSERT_TRUE(ReadFrame(&d));
    EXPECT_EQ(d.id, 9);  // only the good frame behind is answered
    EXPECT_EQ(d.params[0], "next");
  }
  EXPECT_EQ(served.load(), 4);
}

TEST_F(RawPeerTest, LargeFrameGrowsTheReceiveBuffer) {
  TraceCapture capture;
  regist_rpcwire_fun(channel_, EchoCallback, nullptr);
  const std::string payload(5000 - 20 - 4 - 4, 'p');  // len 5000
  ASSERT_TRUE(peer_.Send(Encode(Request(4, payload))));
  Decoded d;
  ASSERT_TRUE(ReadFrame(&d));
  EXPECT_EQ(d.len, 5000u);
  EXPECT_EQ(d.params[0], payload);
  EXPECT_TRUE(capture.Has("CNetSocket resize: 5004", 3));
  EXPECT_EQ(channel_->capacity, 8192);
}

// Bytes that differ from frame to frame and from parameter to parameter, so that a parameter
// read from the wrong place, or a frame's bytes mixed with the next one's, cannot pass.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Large frames are handed to their record with the buffer they arrived in, and what came behind
// them in the same receive must survive the hand-over: large and small requests, and a large one
// whose parameters contradict its length, all in one write.
TEST_F(RawPeerTest, LargeRequestsInOneStreamWithSmallOnesAreEachServedWhole) {
  regist_rpcwire_fun(channel_, EchoCallback, nullptr);
  struct Case {
    uint16_t id;
    std::vector<size_t> sizes;
    bool broken;  // the last parameter claims 1 byte more than the frame holds
  };
  const std::vector<Case> cases = {
      {1, {200 * 1024, 0, 7}, false},  // large, below the size at which buffers shrink
      {2, {5}, false},                 // small, right behind a large one
      {3, {2 * 1024 * 1024 + 3}, false},
      {4, {300 * 1024}, true},  // refused: no reply, and the stream goes on
      {5, {64 * 1024, 64 * 1024}, false},
      {6, {1}, false},
  };
  std::vector<uint8_t> stream;
  std::map<uint16_t, std::vector<std::string>> sent;
  for (const Case& c : cases) {
    RawFrame f = Request(c.id, "");
    f.params.clear();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      f.params.push_back(Pattern(c.sizes[i], c.id * 16 + static_cast<int>(i)));
    }
    std::vector<uint8_t> bytes = Encode(f);
    if (c.broken) {
      // The last parameter's length prefix sits right before its bytes and the check.
      const size_t at = bytes.size() - 4 - c.sizes.back() - 4;
      const uint32_t claimed = static_cast<uint32_t>(c.sizes.back() + 1);
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(claimed >> (8 * i));
    } else {
      sent[c.id] = f.params;
    }
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  std::thread writer([&] { EXPECT_TRUE(peer_.Send(stream)); });
  std::map<uint16_t, std::vector<std::string>> got;
  Decoded d;
  while (got.size() < sent.size() && ReadFrame(&d, 10000)) {
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.check_ok);
    got[d.id] = d.params;
  }
  writer.join();
  ASSERT_EQ(got.size(), sent.size());
  for (const auto& [id, params] : sent) {
    ASSERT_EQ(got[id].size(), params.size()) << "frame " << id;
    for (size_t i = 0; i < params.size(); ++i) {
      EXPECT_TRUE(got[id][i] == params[i]) << "frame " << id << " parameter " << i;
    }
  }
  EXPECT_TRUE(Silent(300));  // nothing answers the broken frame
  // The connection still carries calls.
  ASSERT_TRUE(peer_.Send(Encode(Request(7, "after"))));
  ASSERT_TRUE(ReadFrame(&d));
  EXPECT_EQ(d.id, 7);
  EXPECT_EQ(d.params.at(0), "after");
}

// The same on the caller's side: replies, large and small, arrive in one write for callers that
// wait together; a large reply whose parameters contradict its length fails its call.
TEST_F(RawPeerTest, LargeRepliesInOneWriteReachTheirOwnCallers) {
  const std::string big1 = Pattern(1536 * 1024, 1), big2 = Pattern(100 * 1024, 2);
  const std::string broken = Pattern(256 * 1024, 3);
  std::atomic<int> big_result{1}, small_result{1}, broken_result{1};
  std::thread big_caller([&] {
    CNetFun* rec = rpc_wire(channel_, "big", "q", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
    if (rec == nullptr) return;
    const std::vector<std::string> out = testsupport::PopAll(rec);
    big_result = out.size() == 2 && out[0] == big1 && out[1] == big2 ? 0 : -1;
    free_rpcwire(rec);
  });
  std::thread small_caller([&] {
    CNetFun* rec = rpc_wire(channel_, "small", "q", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                            0, nullptr, 0);
    if (rec == nullptr) return;
    const std::vector<std::string> out = testsupport::PopAll(rec);
    small_result = out.size() == 1 && out[0] == "ok" ? 0 : -1;
    free_rpcwire(rec);
  });
  std::thread broken_caller([&] {
    CNetFun* rec = malloc_rpcwire(channel_, "broken");
    if (rec == nullptr) return;
    rpcwire_push_param(rec, "q", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    broken_result = rpc_wire_run(rec);
    free_rpcwire(rec);
  });
  std::vector<uint8_t> replies;
  for (int i = 0; i < 3; ++i) {
    Decoded d;
    ASSERT_TRUE(ReadFrame(&d, 5000));
    RawFrame r;
    r.id = d.id;
    r.name = d.name;
    r.active = 0;
    r.time_stamp = d.time_stamp;
    if (d.name == "big") r.params = {big1, big2};
    if (d.name == "small") r.params = {"ok"};
    if (d.name == "broken") r.params = {broken};
    std::vector<uint8_t> bytes = Encode(r);
    if (d.name == "broken") {
      const size_t at = bytes.size() - 4 - broken.size() - 4;
      bytes[at] = static_cast<uint8_t>(bytes[at] + 1);  // one byte more than the frame holds
    }
    // The large replies first, so that a small one lies behind a large one in the stream.
    if (d.name == "small") {
      replies.insert(replies.end(), bytes.begin(), bytes.end());
    } else {
      replies.insert(replies.begin(), bytes.begin(), bytes.end());
    }
  }
  ASSERT_TRUE(peer_.Send(replies));
  big_caller.join();
  small_caller.join();
  broken_caller.join();
  EXPECT_EQ(big_result.load(), 0);
  EXPECT_EQ(small_result.load(), 0);
  EXPECT_EQ(broken_result.load(), ERR_PARSE);
}

TEST_F(RawPeerTest, ReplyNobodyWaitsForChangesNothing) {
  TraceCapture capture;
  RawFrame reply;
  reply.id = 5;
  reply.name = "echo";
  reply.active = 0;
  reply.time_stamp = 0;  // the never-used record's stamp: only the state test refuses it
  ASSERT_TRUE(peer_.Send(Encode(reply)));
  ASSERT_TRUE(WaitFor([&] { return capture.Has("5() not wait reply or not caller. ", 1); }, 3000));
  reply.time_stamp = 1234;
  ASSERT_TRUE(peer_.Send(Encode(reply)));
  ASSERT_TRUE(WaitFor([&] { return capture.Has("5() time-stamp not same. ", 1); }, 3000));
  int taken = 0;
  for (const CNetFun& rec : channel_->caller_slots) taken += rec.in_use;
  EXPECT_EQ(taken, 0);
}

TEST_F(RawPeerTest, CallbackResultAndPushedValuesMakeTheReply) {
  regist_rpcwire_fun(
      channel_,
      [](CNetFun* rec, const char*, void*) {
        char in[16];
        rec->PopParam(in, sizeof in);
        const int a = 11, b = 22;
        rec->PushParams(&a, 4, &b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        return std::strcmp(rec->name, "fail") == 0 ? -5 : 0;
      },
      nullptr);
  RawFrame ok = Request(1, "in");
  ASSERT_TRUE(peer_.Send(Encode(ok)));
  Decoded d;
  ASSERT_TRUE(ReadFrame(&d));
  EXPECT_EQ(d.result, 0);
  ASSERT_EQ(d.params.size(), 2u);
  EXPECT_EQ(testsupport::Get32(std::vector<uint8_t>(d.params[1].begin(), d.params[1].end()), 0),
            22u);
  RawFrame fail = Request(2, "in");
  fail.name = "fail";
  ASSERT_TRUE(peer_.Send(Encode(fail)));
  ASSERT_TRUE(ReadFrame(&d));
  EXPECT_EQ(d.result, -5);
  EXPECT_EQ(d.paramcnt, 2);  // whatever the record holds travels back
}

TEST_F(RawPeerTest, WithAllCalleeRecordsBusyAFurtherCallIsDropped) {
  TraceCapture capture;
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  struct Ctx {
    std::atomic<int>* entered;
    std::atomic<bool>* release;
  } ctx{&entered, &release};
  regist_rpcwire_fun(
      channel_,
      [](CNetFun*, const char*, void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        c->entered->fetch_add(1);
        for (int i = 0; i < 2000 && !c->release->load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
      },
      &ctx);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> f = Encode(Request(static_cast<uint16_t>(i), "busy", 100 + i));
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(peer_.Send(bytes));
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 64; }, 10000));
  RawFrame extra = Request(0, "busy", 999);
  extra.name = "extra";
  ASSERT_TRUE(peer_.Send(Encode(extra)));
  ASSERT_TRUE(
      WaitFor([&] { return capture.Has("extra Get reply NetData return null.", 1); }, 3000));
  release = true;
  int replies = 0;
  Decoded d;
  while (replies < 64 && ReadFrame(&d, 5000)) {
    EXPECT_NE(d.time_stamp, 999);
    ++replies;
  }
  EXPECT_EQ(replies, 64);
  EXPECT_TRUE(Silent(100));
}

TEST_F(RawPeerTest, StartIsRefusedTwiceAndBadAddressesMakeNoChannel) {
  EXPECT_EQ(channel_->Start(1, -1), ERR_STATE);
  EXPECT_EQ(create_rpcwire("1.2.3", 1000, 1, -1), nullptr);
  EXPECT_EQ(create_rpcwire(nullptr, 1000, 1, -1), nullptr);
  EXPECT_EQ(create_rpcwire_conx(-1, -1), nullptr);
  EXPECT_EQ(create_rpcwire_conx(987654, -1), nullptr);
  EXPECT_EQ(regist_rpcwire_fun(nullptr, EchoCallback, nullptr), ERR_INVALID_HANDLE);
  EXPECT_EQ(rpcwire_is_connected(nullptr), 0);
  EXPECT_EQ(release_rpcwire(nullptr), 0);
}

// A listening channel takes a peer that connects between two of its periods at once, not at its
// next period. Each round makes a listener (no other channel is alive, so its I/O thread looks for
// a peer when it is made and then a period later) and connects a peer well after that first look:
// a listener that waited for its next period could not answer before `made + kTickMs`. Under load
// any round may be slow, so one round of several answered before then is what tells the two apart.
TEST(ChannelListener, APeerThatComesBetweenPeriodsIsTakenAtOnce) {
#if defined(_WIN32)
  // Under Wine every socket call goes through its server, whose delays under load exceed a period:
  // no round can tell the two listeners apart there.
  GTEST_SKIP() << "the listener's period cannot be told from Wine's own delays";
#endif
  constexpr int kRounds = 9;
  int early = 0;  // rounds answered before the listener's next period
  int64_t fastest = -1;
  for (int round = 0; round < kRounds && early == 0; ++round) {
    const uint16_t port = testsupport::FreeTcpPort();
    const int64_t made = testsupport::NowMs();
    CNetSocket* listener = create_rpcwire("127.0.0.1", port, 0, -1);
    ASSERT_NE(listener, nullptr);
    regist_rpcwire_fun(listener, EchoCallback, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const int64_t start = testsupport::NowMs();
    testsupport::RawSocket peer;
    ASSERT_TRUE(peer.Connect(port, 5000));
    RawFrame request;
    request.id = 1;
    request.name = "echo";
    request.params = {"first"};
    ASSERT_TRUE(peer.Send(Encode(request)));
    std::vector<uint8_t> pending;
    Decoded reply;
    ASSERT_TRUE(testsupport::ReadFrame(peer, pending, &reply, 10000));
    const int64_t answered = testsupport::NowMs();
    ASSERT_EQ(reply.params.size(), 1u);
    EXPECT_EQ(reply.params[0], "first");
    release_rpcwire(listener);
    if (answered < made + rpcwire::loop::kTickMs) ++early;
    if (fastest < 0 || answered - start < fastest) fastest = answered - start;
  }
  EXPECT_GT(early, 0) << "no round of " << kRounds << " was answered before the listener's next "
                      << "period; the fastest first reply took " << fastest << " ms";
}

TEST(ChannelLifecycle, NeverStartedChannelIsNotConnectedAndDestroysCleanly) {
  CNetSocket* channel = new CNetSocket();
  EXPECT_EQ(rpcwire_is_connected(channel), 0);
  EXPECT_EQ(malloc_rpcwire(channel, "x"), nullptr);
  EXPECT_EQ(channel->RunFun(0), ERR_NOT_CONNECTED);
  EXPECT_EQ(channel->FreeFun(-1), ERR_BAD_ID);
  EXPECT_EQ(channel->FreeFun(64), ERR_BAD_ID);
  EXPECT_EQ(channel->FreeFun(63), 0);
  TraceCapture capture;
  channel->ProcessDisconn();  // not connected: nothing to trace
  EXPECT_FALSE(capture.Has("disconn"));
  release_rpcwire(channel);
}

// A channel watched while it connects is never taken for one that lost its connection: the
// proxy sweeps its peers while their workers are still connecting, and a peer dropped that way
// is a peer refused. Many rounds, since the moment of the connect is the worker's.
TEST(ChannelLifecycle, ConnectingChannelIsNeverTakenForALostOne) {
  testsupport::RawListener listener;
  ASSERT_TRUE(listener.valid());
  constexpr uint32_t kNeverBound = 600000;  // the bound for a connect plays no part here
  int dead = 0, connected = 0;
  for (int round = 0; round < 300; ++round) {
    CNetSocket* channel = create_rpcwire("127.0.0.1", listener.port(), 1, -1);
    ASSERT_NE(channel, nullptr);
    const int64_t end = testsupport::NowMs() + 5000;
    bool died = false;
    while (!died && testsupport::NowMs() < end) {
      died = channel->IsDead(kNeverBound);
      if (channel->IsConnected()) break;
    }
    dead += died;
    connected += channel->IsConnected();
    testsupport::RawSocket peer = listener.Accept(5000);
    release_rpcwire(channel);
  }
  EXPECT_EQ(connected, 300);
  EXPECT_EQ(dead, 0) << "channels taken for lost while they connected";
}

// Every loss of a connection is one warning with its location, whatever ended it: the peer's
// close, a cut in both directions, or the channel's own release.
TEST(ChannelLoss, EveryLossIsOneWarningWithItsLocation) {
  enum class End { kPeerCloses, kCut, kReleased };
  struct Case {
    const char* what;
    End end;
  };
  for (const Case& c : {Case{"peer closes", End::kPeerCloses}, Case{"cut", End::kCut},
                        Case{"channel released", End::kReleased}}) {
    auto listener = std::make_unique<testsupport::RawListener>();
    ASSERT_TRUE(listener->valid());
    CNetSocket* channel = create_rpcwire("127.0.0.1", listener->port(), 1, -1);
    ASSERT_NE(channel, nullptr);
    testsupport::RawSocket peer = listener->Accept(5000);
    ASSERT_TRUE(peer.valid()) << c.what;
    ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(channel) == 1; }, 5000)) << c.what;
    // Nothing to come back to: the loss is the channel's last.
    listener.reset();
    const std::string expected = "File:netfun CNetSocket::ProcessDisconn(Line:582) rpcwire(" +
                                 std::to_string(channel->conx_handle) + ") disconn";
    TraceCapture capture;
    switch (c.end) {
      case End::kPeerCloses:
        peer.Close();
        break;
      case End::kCut:
        testsupport::CutConnection(peer.fd());
        break;
      case End::kReleased:
        release_rpcwire(channel);
        channel = nullptr;
        break;
    }
    EXPECT_TRUE(WaitFor([&] { return capture.Has(expected, 2); }, 5000)) << c.what;
    EXPECT_TRUE(WaitFor([&] { return rpcwire_is_connected(channel) == 0; }, 5000)) << c.what;
    EXPECT_EQ(capture.Count("disconn"), 1) << c.what;
    EXPECT_EQ(capture.Count(expected, 2), 1) << c.what;
    release_rpcwire(channel);
  }
}

// A conx handle belongs to the channel that took it alone: a second channel on it is refused,
// however many try at once, and the first keeps its connection. Once released, the handle is
// free to be taken again.
TEST(HandleOwnership, ASecondChannelOnAnOwnedHandleIsRefusedAndTheFirstKeepsIt) {
  testsupport::RawListener listener;
  ASSERT_TRUE(listener.valid());
  const int handle = conx_client("127.0.0.1", listener.port(), 0, 0);
  ASSERT_GT(handle, 0);
  EXPECT_FALSE(rpcwire::HandleOwned(handle));
  CNetSocket* first = create_rpcwire_conx(handle, -1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(rpcwire::HandleOwned(handle));
  regist_rpcwire_fun(first, EchoCallback, nullptr);
  testsupport::RawSocket peer = listener.Accept(5000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(WaitFor([&] { return rpcwire_is_connected(first) == 1; }, 5000));

  // Eight threads try the owned handle and eight race for a fresh one: none of the first, and
  // exactly one of the second, get a channel.
  const int fresh = conx_client("127.0.0.1", listener.port(), 0, 0);
  ASSERT_GT(fresh, 0);
  constexpr int kThreads = 8;
  CNetSocket* on_owned[kThreads] = {};
  CNetSocket* on_fresh[kThreads] = {};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      on_owned[i] = create_rpcwire_conx(handle, -1);
      on_fresh[i] = create_rpcwire_conx(fresh, -1);
    });
  }
  for (auto& t : threads) t.join();
  int fresh_channels = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(on_owned[i], nullptr) << i;
    release_rpcwire(on_owned[i]);
    if (on_fresh[i] != nullptr) ++fresh_channels;
  }
  EXPECT_EQ(fresh_channels, 1);

  // The first channel is untouched: still connected, and it still serves calls.
  EXPECT_EQ(rpcwire_is_connected(first), 1);
  EXPECT_EQ(conx_status(handle), 1);
  RawFrame request;
  request.id = 3;
  request.time_stamp = 5;
  request.params = {"still here"};
  ASSERT_TRUE(peer.Send(Encode(request)));
  std::vector<uint8_t> pending;
  Decoded d;
  ASSERT_TRUE(testsupport::ReadFrame(peer, pending, &d, 3000));
  EXPECT_EQ(d.id, 3);
  ASSERT_EQ(d.params.size(), 1u);
  EXPECT_EQ(d.params[0], "still here");

  // Released, the first channel closes its handle and owns it no more; the fresh one's owner
  // likewise.
  release_rpcwire(first);
  EXPECT_FALSE(rpcwire::HandleOwned(handle));
  EXPECT_EQ(conx_status(handle), -1);
  EXPECT_TRUE(peer.WaitClosed(3000));
  EXPECT_TRUE(rpcwire::HandleOwned(fresh));
  for (CNetSocket* ch : on_fresh) release_rpcwire(ch);
  EXPECT_FALSE(rpcwire::HandleOwned(fresh));
}

// A frame larger than the receive buffer can grow to: the rest of it, still arriving, must not
// be read as new frames. The connection is given up, and the channel connects again and serves.
TEST_F(RawPeerTest, AFrameTheBufferCannotHoldEndsTheConnection) {
  TraceCapture capture;
  regist_rpcwire_fun(channel_, EchoCallback, nullptr);
  rpcwire::SetBufferGrowthLimitForTesting(64 * 1024);
  const std::string payload(1024 * 1024, '\0');  // zeros: read as headers, they are len 0
  std::thread writer([&] { peer_.Send(Encode(Request(4, payload))); });
  EXPECT_TRUE(peer_.WaitClosed(5000));
  writer.join();
  EXPECT_TRUE(capture.Has("recv buffer cannot grow beyond 65536 bytes for a frame of " +
                              std::to_string(20 + 4 + 4 + payload.size() + 4) +
                              ", connection dropped.",
                          1));
  EXPECT_TRUE(capture.Has("rpcwire(" + std::to_string(channel_->conx_handle) + ") disconn", 2));
  EXPECT_FALSE(capture.Has("head not valid"));
  EXPECT_LE(channel_->capacity, 64 * 1024);
  rpcwire::SetBufferGrowthLimitForTesting(-1);
  // The same handle connects again, and the new connection carries calls.
  peer_ = listener_->Accept(5000);
  ASSERT_TRUE(peer_.valid());
  pending_.clear();
  ASSERT_TRUE(peer_.Send(Encode(Request(5, "again"))));
  Decoded d;
  ASSERT_TRUE(ReadFrame(&d));
  EXPECT_EQ(d.id, 5);
  EXPECT_EQ(d.params.at(0), "again");
}
