// The C++ interface against a real in-process proxy on 127.0.0.1: handlers as callables, the
// proxy's failures, handlers that throw, and the owner of the running proxy under moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "rpcwire.hpp"
#include "test_support.h"

namespace {

constexpr auto kConnectWait = std::chrono::seconds(10);

// Settings in a temporary file, traces in a temporary log, and the discovery port free.
class CppProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    ASSERT_NE(port_, 0);
    config_env_ = std::make_unique<testsupport::ScopedEnv>("KVSTORE_FILE", dir_.File("system.ini"));
    log_env_ = std::make_unique<testsupport::ScopedEnv>("JOURNAL_FILE", dir_.File("journal.log"));
    testsupport::WriteFile(dir_.File("system.ini"),
                           "[proxy]\nport = " + std::to_string(port_) + "\nip = 127.0.0.1\n");
    // The previous test program's proxy may still hold the discovery port under Wine.
    ASSERT_TRUE(testsupport::WaitUdpPortFree(RPCWIRE_DISCOVERY_PORT, 30000));
  }
  rpcwire::Channel Peer() {
    rpcwire::Channel ch = rpcwire::Channel::connect("127.0.0.1", port_);
    EXPECT_TRUE(ch.wait_connected(kConnectWait));
    return ch;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedEnv> config_env_, log_env_;
  uint16_t port_ = 0;
};

}  // namespace

// A lambda handler with its own state serves C++ and C callers alike, byte for byte, and knows
// the name it was called by.
TEST_F(CppProxy, LambdaHandlersServePeersByteForByte) {
  rpcwire::Proxy proxy = rpcwire::Proxy::start();
  std::atomic<int> calls{0};
  proxy.handle("add", [&calls](rpcwire::Request& in, rpcwire::Reply& out) {
    ++calls;
    int64_t sum = 0;
    while (in.count() > 0) sum += in.pop<int32_t>();
    out.push(sum, in.name());
  });
  proxy.handle("echo", [](rpcwire::Request& in, rpcwire::Reply& out) {
    std::vector<std::vector<std::byte>> params;
    while (in.count() > 0) params.push_back(in.pop_bytes());
    for (const auto& p : params) out.push(p);
  });
  rpcwire::Channel peer = Peer();

  rpcwire::CallRecord r = peer.call("add", int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4},
                                    int32_t{5}, int32_t{6}, int32_t{7}, int32_t{8});
  EXPECT_EQ(r.pop<int64_t>(), 36);
  EXPECT_EQ(r.pop_string(), "add");

  std::vector<std::string> params = {std::string("\0\x01\x02", 3), "", std::string(70000, 'q')};
  CNetFun* rec = malloc_rpcwire(peer.get(), "echo");
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(testsupport::PushAll(rec, params), 0);
  ASSERT_EQ(rpc_wire_run(rec), 0);
  EXPECT_EQ(testsupport::PopAll(rec), params);
  free_rpcwire(rec);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(rpcwire::Proxy::peers().size(), 1u);

  // The built-in functions answer through the same calls.
  rpcwire::CallRecord desc = peer.call("get_err_descs", int32_t{ERR_UNSUPPORTED});
  EXPECT_EQ(desc.pop<int32_t>(), 0);
  EXPECT_FALSE(desc.pop_c_string().empty());
}

// The proxy's refusals, each with its code: unknown names, names taken (built-in ones too),
// invalid names, and a proxy this object does not run.
TEST_F(CppProxy, UnsupportedTakenAndInvalidNamesAreRefused) {
  rpcwire::Proxy proxy = rpcwire::Proxy::start();
  const auto noop = [](rpcwire::Request&, rpcwire::Reply&) {};
  ASSERT_TRUE(proxy.try_handle("mine", noop).ok());
  struct Case {
    const char* what;
    std::string name;
    int code;
  };
  const Case cases[] = {{"registered twice", "mine", ERR_EXISTS},
                        {"a built-in function", "get_err_descs", ERR_EXISTS},
                        {"empty", "", ERR_FAILED},
                        {"32 characters", std::string(32, 'n'), ERR_FAILED},
                        {"31 characters", std::string(31, 'n'), 0}};
  for (const Case& c : cases) EXPECT_EQ(proxy.try_handle(c.name, noop).code(), c.code) << c.what;

  rpcwire::Channel peer = Peer();
  const rpcwire::Result<rpcwire::CallRecord> r = peer.try_call("nobody", int32_t{1});
  EXPECT_EQ(r.code(), ERR_UNSUPPORTED);
  EXPECT_STREQ(r.name(), "ERR_UNSUPPORTED");
  try {
    peer.call("nobody");
    ADD_FAILURE() << "no Error thrown";
  } catch (const rpcwire::Error& e) {
    EXPECT_EQ(e.result(), ERR_UNSUPPORTED);
    EXPECT_STREQ(e.name(), "ERR_UNSUPPORTED");
  }
  EXPECT_TRUE(peer.try_call("mine").ok());

  rpcwire::Proxy idle;
  EXPECT_EQ(idle.try_handle("other", noop).code(), ERR_INVALID_HANDLE);
  EXPECT_EQ(rpcwire::Proxy::try_start().code(), ERR_STATE) << "a second owner of one proxy";
  EXPECT_EQ(rpcwire::Proxy::try_disconnect("not an address").code(), ERR_FAILED);
}

// A handler that throws answers its call with an error result; the proxy's pool serves on, for
// that peer and the others.
TEST_F(CppProxy, ThrowingHandlerAnswersWithAnErrorAndTheProxyServesOn) {
  rpcwire::Proxy proxy = rpcwire::Proxy::start();
  proxy.handle("boom", [](rpcwire::Request& in, rpcwire::Reply& out) {
    const auto mode = in.pop<int32_t>();
    if (mode == 1) throw std::runtime_error("boom");
    if (mode == 2) throw rpcwire::Error(ERR_STATE, "boom");
    out.push(mode);
  });
  std::vector<rpcwire::Channel> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(Peer());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const int32_t mode = (t + i) % 3 == 0 ? 1 : (t + i) % 3 == 1 ? 2 : 100 + i;
        const int want = mode == 1 ? ERR_FAILED : mode == 2 ? ERR_STATE : 0;
        rpcwire::Result<rpcwire::CallRecord> r = peers[t].try_call("boom", mode);
        if (r.code() != want) ++wrong;
        if (!r) continue;
        const rpcwire::Result<int32_t> v = r->try_pop<int32_t>();
        if (!v || *v != mode) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(peers[0].call("boom", int32_t{7}).pop<int32_t>(), 7);
}

// Handlers live in a fixed table of entry points: it fills, and a stop empties it, so a proxy
// started again takes new handlers under the same names, and runs those, not the old ones.
TEST_F(CppProxy, HandlerSlotsFillAndAStopFreesThem) {
  {
    rpcwire::Proxy proxy = rpcwire::Proxy::start();
    for (size_t i = 0; i < rpcwire::kProxyHandlerSlots; ++i) {
      const int32_t tag = static_cast<int32_t>(i);
      ASSERT_TRUE(proxy
                      .try_handle("f" + std::to_string(i),
                                  [tag](rpcwire::Request&, rpcwire::Reply& out) { out.push(tag); })
                      .ok())
          << i;
    }
    EXPECT_EQ(proxy.try_handle("one_more", [](rpcwire::Request&, rpcwire::Reply&) {}).code(),
              ERR_OVER_LIMIT);
    rpcwire::Channel peer = Peer();
    for (size_t i : {size_t{0}, size_t{63}, rpcwire::kProxyHandlerSlots - 1}) {
      EXPECT_EQ(peer.call("f" + std::to_string(i)).pop<int32_t>(), static_cast<int32_t>(i));
    }
  }
  rpcwire::Proxy proxy = rpcwire::Proxy::start();
  proxy.handle("f5", [](rpcwire::Request&, rpcwire::Reply& out) { out.push(int32_t{-5}); });
  proxy.handle("one_more", [](rpcwire::Request&, rpcwire::Reply&) {});
  rpcwire::Channel peer = Peer();
  EXPECT_EQ(peer.call("f5").pop<int32_t>(), -5);
  EXPECT_EQ(peer.try_call("f6").code(), ERR_UNSUPPORTED);
}

// The owner of the running proxy moves; only the last owner stops it, and once stopped it can be
// started again.
TEST_F(CppProxy, TheRunningProxyFollowsItsOwnerThroughMoves) {
  rpcwire::Proxy first = rpcwire::Proxy::start();
  first.handle("ping", [](rpcwire::Request&, rpcwire::Reply& out) { out.push("pong"); });
  rpcwire::Proxy second(std::move(first));
  EXPECT_FALSE(first.running());  // NOLINT: moved from
  EXPECT_TRUE(second.running());
  first.stop();  // stops nothing: it owns nothing
  rpcwire::Channel peer = Peer();
  EXPECT_EQ(peer.call("ping").pop_c_string(), "pong");

  rpcwire::Proxy third;
  third = std::move(second);
  EXPECT_EQ(peer.call("ping").pop_c_string(), "pong");
  EXPECT_EQ(rpcwire::Proxy::try_start().code(), ERR_STATE);

  third = rpcwire::Proxy();  // the assignment stops the proxy
  EXPECT_FALSE(third.running());
  EXPECT_TRUE(testsupport::WaitFor([&] { return !peer.connected(); }, 10000));
  EXPECT_EQ(peer.try_call("ping").code(), ERR_NOT_CONNECTED);
  EXPECT_EQ(rpcwire::Proxy::peers().size(), 0u);

  rpcwire::Result<rpcwire::Proxy> again = rpcwire::Proxy::try_start();
  ASSERT_TRUE(again.ok()) << again.name();
  EXPECT_TRUE(peer.wait_connected(kConnectWait));
  EXPECT_EQ(peer.try_call("ping").code(), ERR_UNSUPPORTED) << "registrations end with a stop";
}
