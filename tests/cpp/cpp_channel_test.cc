// The C++ interface over real channels on 127.0.0.1: parameters byte for byte against the C calls
// and a raw peer, every failure path, ownership under moves, handlers that throw.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "frames.h"
#include "rpcwire.hpp"
#include "rpcwire_header_text.h"
#include "test_support.h"

using testsupport::Decoded;
using testsupport::Encode;
using testsupport::RawFrame;
using testsupport::WaitFor;

namespace {

constexpr auto kConnectWait = std::chrono::seconds(10);

struct Point {
  int32_t x;
  int32_t y;
  double weight;
};

std::string Raw(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}
template <class T>
std::string Raw(const T& v) {
  return Raw(&v, sizeof v);
}

std::vector<std::byte> ByteRange(size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 131 + seed) & 0xff);
  return out;
}

// A C process callback that answers with the request's parameters, unchanged.
int CEcho(CNetFun* rec, const char*, void*) {
  return testsupport::EchoParams(rec);
}

// A server channel and a client channel connected to it, both owned by the C++ interface.
class ChannelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testsupport::FreeTcpPort();
    ASSERT_NE(port, 0);
    server_ = rpcwire::Channel::listen("127.0.0.1", port);
    client_ = rpcwire::Channel::connect("127.0.0.1", port);
    ASSERT_TRUE(client_.wait_connected(kConnectWait));
    ASSERT_TRUE(server_.wait_connected(kConnectWait));
  }
  // The C++ handler of the tests: each parameter popped as bytes and pushed back.
  static void Echo(rpcwire::Request& in, rpcwire::Reply& out) {
    std::vector<std::vector<std::byte>> params;
    while (in.count() > 0) params.push_back(in.pop_bytes());
    for (const auto& p : params) out.push(p);
  }

  rpcwire::Channel server_;
  rpcwire::Channel client_;
};

// Every kind of parameter, more than the six of the C one-step call, with the bytes each one
// must travel as.
struct Sent {
  std::vector<std::string> expected;
};

rpcwire::Result<rpcwire::CallRecord> CallWithEveryKind(const rpcwire::ChannelRef& ch, Sent* sent) {
  static const char literal[] = "literal";
  const char* c_string = "c string";
  const std::string_view with_nul("a\0b", 3);
  const std::string text = "std::string";
  const Point point{-7, 9, 2.5};
  const std::array<uint16_t, 3> shorts{{1, 0x1234, 0xffff}};
  const std::vector<std::byte> big = ByteRange(1 << 20, 3);
  const std::vector<uint8_t> small_u8 = {0, 1, 2, 255};
  const std::vector<char> chars = {'x', '\0', 'y'};
  const unsigned char raw[5] = {9, 8, 7, 6, 5};
  const int32_t i32 = -1200;
  const uint64_t u64 = 0x0102030405060708ull;
  const double dbl = 3.25;
  const bool flag = true;
  sent->expected = {Raw(i32),
                    Raw(u64),
                    Raw(dbl),
                    Raw(flag),
                    Raw(point),
                    Raw(shorts),
                    std::string("literal", 8),
                    std::string("c string", 9),
                    std::string("a\0b", 3),
                    text,
                    std::string(),
                    Raw(big.data(), big.size()),
                    Raw(small_u8.data(), small_u8.size()),
                    Raw(chars.data(), chars.size()),
                    Raw(raw, 5),
                    std::string(),
                    std::string()};
  return ch.try_call("echo", i32, u64, dbl, flag, point, shorts, literal, c_string, with_nul, text,
                     std::string_view(), big, small_u8, chars, rpcwire::bytes(raw, 5),
                     std::vector<std::byte>(), rpcwire::bytes(nullptr, 0));
}

}  // namespace

// ---- Parameters, byte for byte ----------------------------------------------------------------

// The C++ call against the C echo callback: each parameter comes back as exactly its bytes, and
// the C++ pops read them back.
TEST_F(ChannelPair, EveryParameterKindReachesACServerByteForByte) {
  ASSERT_EQ(regist_rpcwire_fun(server_.get(), CEcho, nullptr), 0);
  Sent sent;
  rpcwire::Result<rpcwire::CallRecord> reply = CallWithEveryKind(client_, &sent);
  ASSERT_TRUE(reply.ok()) << reply.name();
  EXPECT_EQ(testsupport::PopAll(reply->get()), sent.expected);

  reply = CallWithEveryKind(client_, &sent);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->count(), sent.expected.size());
  EXPECT_EQ(reply->pop<int32_t>(), -1200);
  EXPECT_EQ(reply->pop<uint64_t>(), 0x0102030405060708ull);
  EXPECT_EQ(reply->pop<double>(), 3.25);
  EXPECT_TRUE(reply->pop<bool>());
  const Point p = reply->pop<Point>();
  EXPECT_EQ(p.x, -7);
  EXPECT_EQ(p.y, 9);
  EXPECT_EQ(p.weight, 2.5);
  const std::array<uint16_t, 3> shorts{{1, 0x1234, 0xffff}};
  EXPECT_EQ((reply->pop<std::array<uint16_t, 3>>()), shorts);
  EXPECT_EQ(reply->pop_c_string(), "literal");
  EXPECT_EQ(reply->pop_c_string(), "c string");
  EXPECT_EQ(reply->pop_string(), std::string("a\0b", 3));
  EXPECT_EQ(reply->pop_string(), "std::string");
  EXPECT_EQ(reply->next_size(), 0u);
  EXPECT_EQ(reply->pop_string(), "");
  std::vector<std::byte> big;
  reply->pop_bytes(big);
  EXPECT_EQ(big, ByteRange(1 << 20, 3));
  uint8_t four[8] = {};
  EXPECT_EQ(reply->pop_bytes(four, sizeof four), 4u);
  EXPECT_EQ(Raw(four, 4), sent.expected[12]);
  EXPECT_EQ(reply->pop_bytes(),
            (std::vector<std::byte>{std::byte{'x'}, std::byte{0}, std::byte{'y'}}));
  reply->skip();
  EXPECT_TRUE(reply->pop_bytes().empty());
  EXPECT_EQ(reply->pop_bytes(nullptr, 0), 0u);
  EXPECT_EQ(reply->count(), 0u);
}

// The C call against the C++ handler: the reply holds exactly what the handler pushed.
TEST_F(ChannelPair, CCallerGetsTheCppHandlersReplyByteForByte) {
  server_.serve(Echo);
  CNetFun* rec = malloc_rpcwire(client_.get(), "echo");
  ASSERT_NE(rec, nullptr);
  std::vector<std::string> params;
  for (int i = 0; i < 40; ++i)
    params.push_back(std::string(static_cast<size_t>(i * 7), 'a' + i % 26));
  params.push_back(std::string("\0\xff\x01", 3));
  ASSERT_EQ(testsupport::PushAll(rec, params), 0);
  ASSERT_EQ(rpc_wire_run(rec), 0);
  EXPECT_EQ(testsupport::PopAll(rec), params);
  free_rpcwire(rec);
}

// A C++ call puts the same frame on the wire as the C call with the same values, and a raw
// reply's bytes come out of the typed pops as they were sent.
TEST(CppWire, RequestFrameIsTheCCallsAndReplyBytesArePopped) {
  testsupport::RawListener listener;
  ASSERT_TRUE(listener.valid());
  rpcwire::Channel ch = rpcwire::Channel::connect("127.0.0.1", listener.port());
  testsupport::RawSocket peer = listener.Accept(10000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(ch.wait_connected(kConnectWait));
  std::vector<uint8_t> pending;

  const int32_t a = 0x11223344;
  const uint16_t b = 0xabcd;
  const std::string_view s = "text";
  std::vector<std::string> c_params;
  {
    std::thread caller([&] {
      CNetFun* rec =
          rpc_wire(ch.get(), "sum", &a, 4, &b, 2, s.data(), 4, "z", 2, nullptr, 0, nullptr, 0);
      if (rec != nullptr) free_rpcwire(rec);
    });
    Decoded d{};
    ASSERT_TRUE(testsupport::ReadFrame(peer, pending, &d, 10000));
    c_params = d.params;
    RawFrame r;
    r.id = d.id;
    r.name = d.name;
    r.active = 0;
    r.time_stamp = d.time_stamp;
    ASSERT_TRUE(peer.Send(Encode(r)));
    caller.join();
  }

  int64_t reply_value = 0;
  std::string reply_text;
  std::thread caller([&] {
    rpcwire::Result<rpcwire::CallRecord> rec = ch.try_call("sum", a, b, s, "z");
    if (!rec) return;
    if (auto v = rec->try_pop<int64_t>()) reply_value = *v;
    if (auto t = rec->try_pop_c_string()) reply_text = *t;
  });
  Decoded d{};
  ASSERT_TRUE(testsupport::ReadFrame(peer, pending, &d, 10000));
  EXPECT_EQ(d.name, "sum");
  EXPECT_TRUE(d.check_ok);
  EXPECT_EQ(d.params, c_params);
  EXPECT_EQ(d.params, (std::vector<std::string>{Raw(a), Raw(b), "text", std::string("z", 2)}));
  RawFrame r;
  r.id = d.id;
  r.name = d.name;
  r.active = 0;
  r.time_stamp = d.time_stamp;
  const int64_t v = -5000000000ll;
  r.params = {Raw(v), std::string("ok\0", 3)};
  ASSERT_TRUE(peer.Send(Encode(r)));
  caller.join();
  EXPECT_EQ(reply_value, v);
  EXPECT_EQ(reply_text, "ok");
}

// ---- Failures ---------------------------------------------------------------------------------

// Each failure comes back as its own code, by Result and by Error alike, with the code's name.
TEST(CppErrors, EveryResultCodeHasTheNameRpcwireHGivesIt) {
  // The codes as the C header declares them: a code added there without a name here fails.
  const std::string text = rpcwire_test::kRpcwireHeader;
  const size_t begin = text.find("enum {");
  ASSERT_NE(begin, std::string::npos);
  const std::string header = text.substr(begin, text.find("};", begin) - begin);
  size_t at = 0;
  int seen = 0;
  while ((at = header.find("  ERR_", at)) != std::string::npos) {
    const size_t eq = header.find(" = ", at);
    const std::string name = header.substr(at + 2, eq - at - 2);
    const int value = std::stoi(header.substr(eq + 3));
    EXPECT_STREQ(rpcwire::result_name(value), name.c_str());
    const std::error_code ec = rpcwire::to_error_code(value);
    EXPECT_EQ(ec.message(), name + " (" + std::to_string(value) + ")");
    EXPECT_STREQ(ec.category().name(), "rpcwire");
    at = eq;
    ++seen;
  }
  EXPECT_EQ(seen, 13);
  EXPECT_STREQ(rpcwire::result_name(0), "OK");
  EXPECT_STREQ(rpcwire::result_name(7), "result");
  EXPECT_STREQ(rpcwire::result_name(-1), "unknown result");
  EXPECT_FALSE(rpcwire::to_error_code(0));
  EXPECT_EQ(rpcwire::to_error_code(ERR_NOT_CONNECTED), rpcwire::errc::not_connected);
  const rpcwire::Error e(ERR_PARSE, "pop");
  EXPECT_EQ(e.result(), ERR_PARSE);
  EXPECT_STREQ(e.name(), "ERR_PARSE");
  EXPECT_EQ(std::string(e.what()), "rpcwire: pop: ERR_PARSE (-950)");
}

TEST(CppErrors, NotConnectedBadAddressAndBadNamesAreRefused) {
  testsupport::PortHold hold;  // nothing listens there, and nothing will
  ASSERT_TRUE(hold.valid());
  rpcwire::Channel ch = rpcwire::Channel::connect("127.0.0.1", hold.port());
  rpcwire::Result<rpcwire::CallRecord> r = ch.try_call("echo", int32_t{1});
  EXPECT_EQ(r.code(), ERR_NOT_CONNECTED);
  EXPECT_STREQ(r.name(), "ERR_NOT_CONNECTED");
  EXPECT_EQ(r.error(), rpcwire::errc::not_connected);
  try {
    ch.call("echo");
    ADD_FAILURE() << "no Error thrown";
  } catch (const rpcwire::Error& e) {
    EXPECT_EQ(e.result(), ERR_NOT_CONNECTED);
    EXPECT_STREQ(e.name(), "ERR_NOT_CONNECTED");
    EXPECT_EQ(e.code(), rpcwire::errc::not_connected);
  }

  struct Case {
    const char* what;
    std::string name;
    int code;
  };
  const Case names[] = {{"empty", "", ERR_FAILED},
                        {"32 characters", std::string(32, 'n'), ERR_FAILED},
                        {"a NUL inside", std::string("ab\0c", 4), ERR_FAILED},
                        {"31 characters, valid: only the connection is missing",
                         std::string(31, 'n'), ERR_NOT_CONNECTED}};
  for (const Case& c : names) {
    EXPECT_EQ(ch.try_call(c.name).code(), c.code) << c.what;
    EXPECT_EQ(ch.try_record(c.name).code(), c.code) << c.what;
  }

  EXPECT_EQ(rpcwire::Channel::try_connect("1.2.3", 7000).code(), ERR_FAILED);
  EXPECT_EQ(rpcwire::Channel::try_connect("255.255.255.2550", 7000).code(), ERR_BAD_IP);
  EXPECT_EQ(rpcwire::Channel::try_listen(std::string_view("1.2.3.4\0", 8), 7000).code(),
            ERR_BAD_IP);
  EXPECT_EQ(rpcwire::Channel::try_adopt(-1).code(), ERR_INVALID_HANDLE);
  EXPECT_THROW(rpcwire::Channel::connect("no address", 7000), rpcwire::Error);

  const rpcwire::ChannelRef none;
  EXPECT_EQ(none.try_call("echo").code(), ERR_INVALID_HANDLE);
  EXPECT_FALSE(none.connected());
}

// A server that does not serve, and one that stopped serving, answer ERR_NO_CALLBACK; a handler's
// own result reaches the caller whole, positive ones included.
TEST_F(ChannelPair, NoHandlerAndHandlerResultsReachTheCaller) {
  EXPECT_EQ(client_.try_call("echo").code(), ERR_NO_CALLBACK);
  server_.serve([](rpcwire::Request& in, rpcwire::Reply&) { return in.pop<int32_t>(); });
  struct Case {
    int32_t result;
    const char* name;
  };
  for (const Case& c : {Case{7, "result"}, Case{ERR_BAD_ID, "ERR_BAD_ID"}, Case{0, "OK"}}) {
    const rpcwire::Result<rpcwire::CallRecord> r = client_.try_call("ret", c.result);
    EXPECT_EQ(r.code(), c.result);
    EXPECT_STREQ(r.name(), c.name);
    if (r) {
      EXPECT_EQ(r->count(), 0u) << "a handler that pushes nothing answers with nothing";
    }
  }
  server_.stop_serving();
  EXPECT_EQ(client_.try_call("ret", int32_t{0}).code(), ERR_NO_CALLBACK);
}

// Reads that do not fit the parameter fail with their code and take nothing.
TEST_F(ChannelPair, WrongReadTypeOrSizeIsRefusedAndTheParameterStaysNext) {
  server_.serve(Echo);
  rpcwire::CallRecord reply = client_.call("echo", int32_t{42}, "no", std::string_view("raw"));
  struct Case {
    const char* what;
    std::function<int()> read;
    int code;
  };
  char two[2];
  const Case cases[] = {
      {"int64 from 4 bytes", [&] { return reply.try_pop<int64_t>().code(); }, ERR_PARSE},
      {"int16 from 4 bytes", [&] { return reply.try_pop<int16_t>().code(); }, ERR_PARSE},
      {"4 bytes into 2", [&] { return reply.try_pop_bytes(two, 2).code(); }, ERR_OVER_LIMIT},
      {"into null", [&] { return reply.try_pop_bytes(nullptr, 9).code(); }, ERR_FAILED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.code) << c.what;
  EXPECT_THROW(reply.pop<uint8_t>(), rpcwire::Error);
  EXPECT_EQ(reply.count(), 3u);
  EXPECT_EQ(reply.pop<int32_t>(), 42);
  EXPECT_EQ((reply.try_pop<std::array<char, 2>>().code()), ERR_PARSE);  // "no" has 3 bytes
  EXPECT_EQ(reply.pop_c_string(), "no");
  // Not a C string: taken all the same, as it had to be read to be checked.
  EXPECT_EQ(reply.try_pop_c_string().code(), ERR_PARSE);
  EXPECT_EQ(reply.count(), 0u);
  struct End {
    const char* what;
    int code;
  };
  for (const End& e :
       {End{"pop", reply.try_pop<int32_t>().code()},
        End{"pop_string", reply.try_pop_string().code()},
        End{"pop_bytes", reply.try_pop_bytes().code()},
        End{"next_size", reply.try_next_size().code()}, End{"skip", reply.try_skip().code()}}) {
    EXPECT_EQ(e.code, ERR_PARSE) << e.what << " past the last parameter";
  }
  try {
    reply.pop<int32_t>();
    ADD_FAILURE() << "no Error thrown";
  } catch (const rpcwire::Error& e) {
    EXPECT_EQ(e.result(), ERR_PARSE);
    EXPECT_NE(std::string(e.what()).find("no parameter left"), std::string::npos) << e.what();
  }
}

// What cannot be pushed is refused before anything is cut, and the record's own limits hold.
TEST_F(ChannelPair, ParametersThatCannotTravelAreRefused) {
  server_.serve(Echo);
  const char no_nul[3] = {'a', 'b', 'c'};
  const char* null_string = nullptr;
  const unsigned char one = 1;
  struct Case {
    const char* what;
    std::function<int(rpcwire::CallRecord&)> push;
    int code;
  };
  const Case cases[] = {
      {"char array without NUL", [&](auto& r) { return r.try_push(no_nul).code(); }, ERR_FAILED},
      {"null C string", [&](auto& r) { return r.try_push(null_string).code(); }, ERR_FAILED},
      {"null range", [&](auto& r) { return r.try_push(rpcwire::bytes(nullptr, 3)).code(); },
       ERR_FAILED},
      {"range beyond int",
       [&](auto& r) { return r.try_push(rpcwire::bytes(&one, size_t{1} << 31)).code(); },
       ERR_OVER_LIMIT},
      // The library refuses these before it reads a byte of them.
      {"range beyond the frame",
       [&](auto& r) { return r.try_push(rpcwire::bytes(&one, rpcwire::kMaxFrameLen + 1)).code(); },
       ERR_OVER_LIMIT},
      {"range that the frame's header leaves no room for",
       [&](auto& r) { return r.try_push(rpcwire::bytes(&one, rpcwire::kMaxFrameLen - 8)).code(); },
       ERR_OVER_LIMIT},
      {"1281 parameters",
       [&](auto& r) {
         for (int i = 0; i < 1280; ++i) {
           if (!r.try_push(one)) return -1;
         }
         return r.try_push(one).code();
       },
       ERR_OVER_LIMIT},
  };
  for (const Case& c : cases) {
    rpcwire::CallRecord rec = client_.record("echo");
    EXPECT_EQ(c.push(rec), c.code) << c.what;
  }
  const rpcwire::Result<rpcwire::CallRecord> r = client_.try_call("echo", int32_t{1}, no_nul);
  EXPECT_EQ(r.code(), ERR_FAILED);
  // A record with 1280 parameters is still a valid call.
  rpcwire::CallRecord rec = client_.record("echo");
  for (int i = 0; i < 1280; ++i) rec.push(static_cast<uint16_t>(i));
  rec.run();
  ASSERT_EQ(rec.count(), 1280u);
  for (int i = 0; i < 1280; ++i) ASSERT_EQ(rec.pop<uint16_t>(), i);
}

// A handler reads its request, then writes its reply; reading the request after the first push
// is refused, and unread request parameters never leak into the reply.
TEST_F(ChannelPair, ReplyHoldsOnlyWhatTheHandlerPushed) {
  std::atomic<int> late_read{0};
  server_.serve([&](rpcwire::Request& in, rpcwire::Reply& out) {
    const auto mode = in.pop<int32_t>();
    if (mode == 1) return;  // pushes nothing, reads one of three
    out.push(std::string_view("first"));
    late_read = in.try_pop<int32_t>().code();
    out.push(in.name());
  });
  rpcwire::CallRecord r1 = client_.call("echo", int32_t{1}, int32_t{2}, std::string(1000, 'x'));
  EXPECT_EQ(r1.count(), 0u);
  rpcwire::CallRecord r2 = client_.call("named", int32_t{2}, int32_t{3}, std::string(1000, 'y'));
  EXPECT_EQ(late_read.load(), ERR_STATE);
  EXPECT_EQ(testsupport::PopAll(r2.get()), (std::vector<std::string>{"first", "named"}));
}

// ---- Handlers that throw ----------------------------------------------------------------------

// An exception out of a handler answers its call with an error result, never reaching the pool:
// many at once, beside calls that succeed, and the channel serves on.
TEST_F(ChannelPair, ThrowingHandlerAnswersWithAnErrorAndThePoolServesOn) {
  server_.serve([](rpcwire::Request& in, rpcwire::Reply& out) {
    switch (in.pop<int32_t>()) {
      case 1:
        throw std::runtime_error("handler failed");
      case 2:
        throw rpcwire::Error(ERR_BAD_IP, "handler");
      case 3:
        throw 42;
      case 4:
        in.pop<int64_t>();  // the next is an int32: this pop throws its ERR_PARSE
        return;
      default:
        out.push(in.pop<int32_t>());
    }
  });
  struct Case {
    int32_t mode;
    int code;
  };
  const Case cases[] = {{1, ERR_FAILED}, {2, ERR_BAD_IP}, {3, ERR_FAILED}, {4, ERR_PARSE}, {0, 0}};
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Case& c = cases[(t + i) % 5];
        const int32_t payload = t * 1000 + i;
        rpcwire::Result<rpcwire::CallRecord> r = client_.try_call("t", c.mode, payload);
        ++answered;
        if (r.code() != c.code) ++wrong;
        if (!r) continue;
        const rpcwire::Result<int32_t> v = r->try_pop<int32_t>();
        if (!v || *v != payload) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client_.call("t", int32_t{0}, int32_t{5}).pop<int32_t>(), 5);
}

// ---- Ownership under moves --------------------------------------------------------------------

namespace {
// Takes `n` records of `ch` at once and frees them: a record never freed would leave fewer than
// 64 and the last take waiting. Bounded: if the takes have not ended within 10 s, the listener
// closes and the peer's side is cut, which makes a waiting take give up (the channel cannot
// connect again).
bool CanTakeRecords(const rpcwire::ChannelRef& ch, size_t n, testsupport::RawListener& listener,
                    testsupport::RawSocket& peer) {
  std::atomic<bool> done{false};
  bool ok = true;
  std::thread taker([&] {
    std::vector<rpcwire::CallRecord> held;
    for (size_t i = 0; i < n && ok; ++i) {
      rpcwire::Result<rpcwire::CallRecord> r = ch.try_record("take");
      if (!r) {
        ok = false;
        break;
      }
      held.push_back(std::move(*r));
    }
    done = true;
  });
  if (!WaitFor([&] { return done.load(); }, 10000)) {
    listener.Close();
    testsupport::CutConnection(peer.fd());
  }
  taker.join();
  return ok;
}
}  // namespace

TEST(CppOwnership, CallRecordsAreFreedOnceWhateverTheirMoves) {
  testsupport::RawListener listener;
  ASSERT_TRUE(listener.valid());
  rpcwire::Channel ch = rpcwire::Channel::connect("127.0.0.1", listener.port());
  testsupport::RawSocket peer = listener.Accept(10000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(ch.wait_connected(kConnectWait));

  rpcwire::CallRecord a = ch.record("a");
  CNetFun* const raw = a.get();
  rpcwire::CallRecord b(std::move(a));
  // A moved-from record is empty, and says so (and a record that were not would run its call
  // below, to a peer that never answers).
  ASSERT_FALSE(a);  // NOLINT: use after move is the point
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(a.try_push(int32_t{1}).code(), ERR_INVALID_HANDLE);
  EXPECT_EQ(a.try_pop<int32_t>().code(), ERR_INVALID_HANDLE);
  EXPECT_EQ(a.try_run().code(), ERR_INVALID_HANDLE);
  EXPECT_EQ(a.count(), 0u);
  b.push(int32_t{5});
  EXPECT_EQ(b.channel().get(), ch.get());

  rpcwire::CallRecord c = ch.record("c");
  c = std::move(b);  // frees c's own record, takes b's
  ASSERT_FALSE(b);   // NOLINT: moved from
  EXPECT_EQ(c.get(), raw);
  EXPECT_EQ(rpcwire_get_param_count(c.get()), 1);
  rpcwire::CallRecord& same = c;
  c = std::move(same);  // a self-move keeps the record
  EXPECT_EQ(c.get(), raw);
  {
    std::vector<rpcwire::CallRecord> many;
    for (int i = 0; i < 40; ++i) many.push_back(ch.record("m"));  // moved as the vector grows
  }
  CNetFun* given = c.release();
  EXPECT_FALSE(c);
  rpcwire::CallRecord adopted(given);
  adopted.reset();
  EXPECT_FALSE(adopted);
  // Every record is back: all 64 can be taken at once.
  EXPECT_TRUE(CanTakeRecords(ch, 64, listener, peer));
  EXPECT_TRUE(CanTakeRecords(ch, 64, listener, peer));
}

TEST(CppOwnership, ChannelsServeAndReleaseWhereverTheyAreMoved) {
  const uint16_t port = testsupport::FreeTcpPort();
  // Every handler holds the token: the count of its owners tells how many handlers live.
  const auto token = std::make_shared<int>(0);
  std::atomic<int> served{0};
  std::optional<rpcwire::Channel> server;
  {
    rpcwire::Channel first = rpcwire::Channel::listen("127.0.0.1", port);
    first.serve([&served, token](rpcwire::Request& in, rpcwire::Reply& out) {
      ++served;
      out.push(in.pop<int32_t>() + 1);
    });
    CNetSocket* const raw = first.get();
    server.emplace(std::move(first));
    ASSERT_FALSE(first);  // NOLINT: moved from
    EXPECT_EQ(server->get(), raw);
    EXPECT_EQ(first.try_call("x").code(), ERR_INVALID_HANDLE);
    EXPECT_EQ(first.try_serve([](rpcwire::Request&, rpcwire::Reply&) {}).code(),
              ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(token.use_count(), 2) << "the handler went with the channel, not the moved-from object";

  rpcwire::Channel client = rpcwire::Channel::connect("127.0.0.1", port);
  ASSERT_TRUE(client.wait_connected(kConnectWait));
  std::vector<rpcwire::Channel> moved;
  moved.push_back(std::move(client));
  moved.emplace_back();  // grows: the channels move again
  moved.emplace_back();
  EXPECT_EQ(moved[0].call("inc", int32_t{41}).pop<int32_t>(), 42);
  EXPECT_EQ(served.load(), 1);

  // Assigning over a live channel releases it: its peer loses the connection.
  moved[0] = rpcwire::Channel();
  EXPECT_TRUE(WaitFor([&] { return !server->connected(); }, 10000));

  // Replacing the handler while calls run on the old one: both kinds are answered, and every
  // handler lives until the channel ends, as a call may still be running on it.
  rpcwire::Channel again = rpcwire::Channel::connect("127.0.0.1", port);
  ASSERT_TRUE(again.wait_connected(kConnectWait));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread caller([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      rpcwire::Result<rpcwire::CallRecord> r = again.try_call("inc", int32_t{1});
      if (!r) {
        ++bad;
        continue;
      }
      const rpcwire::Result<int32_t> v = r->try_pop<int32_t>();
      if (!v || (*v != 2 && *v != 10)) ++bad;
    }
  });
  for (int i = 0; i < 20; ++i) {
    server->serve(
        [token](rpcwire::Request& in, rpcwire::Reply& out) { out.push(in.pop<int32_t>() * 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server->serve(
        [token](rpcwire::Request& in, rpcwire::Reply& out) { out.push(in.pop<int32_t>() + 1); });
  }
  stop = true;
  caller.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(token.use_count(), 1 + 1 + 40);
  server.reset();
  EXPECT_EQ(token.use_count(), 1) << "the channel's end frees its handlers";
}
