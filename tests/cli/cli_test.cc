// End-to-end runs of the real rpcwire command (and the examples) against a real proxy on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {
using testsupport::Process;
using testsupport::ProgramPath;

// A text output of a child, with Windows line ends (the C runtime's text mode) made plain.
std::string ReadFile(const std::string& path) {
  std::string text = testsupport::ReadFile(path);
  size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

constexpr int kRunMs = 20000;  // no single command may take longer, whatever goes wrong
constexpr size_t kSettingsFileMax = 1u << 20;  // the most the settings library reads

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  int64_t elapsed_ms = 0;
};

// Runs a program of the build directory to its end (killed after kRunMs) and collects its output.
Outcome RunProgram(const testsupport::TempDir& dir, const std::string& program,
                   const std::vector<std::string>& args) {
  static int serial = 0;
  const std::string tag = std::to_string(++serial);
  const std::string out = dir.File("run" + tag + ".out");
  const std::string err = dir.File("run" + tag + ".err");
  Outcome run;
  const int64_t start = testsupport::NowMs();
  {
    Process p(ProgramPath(program), args, {}, out, err);
    EXPECT_TRUE(p.started()) << program;
    if (!p.Wait(kRunMs, &run.status)) ADD_FAILURE() << program << " did not end within 20 s";
  }
  run.elapsed_ms = testsupport::NowMs() - start;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// Polls a file until it holds `text`, for at most timeout_ms.
bool WaitForText(const std::string& path, const std::string& text, int timeout_ms) {
  return testsupport::WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; },
                              timeout_ms);
}

// Test certificates from scripts/make-test-ca.sh, made once; "" where they cannot be made.
const std::string& CertDir() {
  return testsupport::TestCertDir(RPCWIRE_SOURCE_DIR);
}

#if defined(_WIN32)
#define NEED_CERTS()                                                                            \
  GTEST_SKIP() << "no certificates: the test CA is made by a shell script, which Windows runs " \
                  "lack"
#else
#define NEED_CERTS() \
  if (CertDir().empty()) GTEST_SKIP() << "no certificates: the openssl command is missing"
#endif

// The command and its outputs, without a proxy.
class Cli : public ::testing::Test {
 protected:
  Outcome Rpcwire(const std::vector<std::string>& args) {
    return RunProgram(dir_, "rpcwire", args);
  }
  testsupport::TempDir dir_;
};

// A proxy of the command on a free port of 127.0.0.1, serving echo and peers, for each test.
class CliProxy : public Cli {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeTcpPort();
    desc_ = "cli-test-" + std::to_string(port_);
    ini_ = dir_.File("proxy.ini");
    testsupport::WriteFile(ini_, "[proxy]\nip = 127.0.0.1\nport = " + std::to_string(port_) +
                                     "\ndesc = " + desc_ + "\n");
    proxy_out_ = dir_.File("proxy.out");
    proxy_err_ = dir_.File("proxy.err");
    // UDP port 30001 is host-wide: a test run of another build may hold it for a moment, and a
    // proxy that cannot bind it exits with status 5 at once. Try again for a while, not forever.
    for (int attempt = 0; attempt < 40; ++attempt) {
      proxy_ = std::make_unique<Process>(
          ProgramPath("rpcwire"),
          std::vector<std::string>{"proxy", "--config", ini_, "--log", dir_.File("proxy.log"),
                                   "--register-echo", "--register-peers"},
          std::vector<std::string>{}, proxy_out_, proxy_err_);
      ASSERT_TRUE(proxy_->started());
      int status = -1;
      const bool up = testsupport::WaitFor(
          [&] {
            return ReadFile(proxy_out_).find("proxy started") != std::string::npos ||
                   proxy_->Wait(0, &status);
          },
          10000);
      if (up && status == -1) return;
      ASSERT_EQ(status, 5) << "proxy output:\n" << ReadFile(proxy_out_) << ReadFile(proxy_err_);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "UDP port 30001 stayed taken: " << ReadFile(proxy_err_);
  }

  void TearDown() override {
    if (proxy_ == nullptr) return;
    int status = 0;
    if (!proxy_->Terminate() || !proxy_->Wait(10000, &status)) proxy_->Kill();
    proxy_.reset();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  uint16_t port_ = 0;
  std::string desc_, ini_, proxy_out_, proxy_err_;
  std::unique_ptr<Process> proxy_;
};

TEST_F(CliProxy, DiscoverFindsTheProxyWithItsPort) {
  const Outcome r = Rpcwire({"discover", "--timeout", "3000"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex row(desc_ + " +127\\.0\\.0\\.1 +" + std::to_string(port_) + " +[0-9.]+\n");
  EXPECT_TRUE(std::regex_search(r.out, row)) << r.out;
}

TEST_F(CliProxy, CallEchoDecodesEveryParameterKind) {
  const std::string file = dir_.File("param.bin");
  testsupport::WriteFile(file, std::string("\x01\x02\xff", 3));
  const Outcome r =
      Rpcwire({"call", Address(), "echo", "i32:7", "str:hello", "hex:0a0b", "@" + file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "result: 0 (OK)\n"
            "reply 1: i32 7\n"
            "reply 2: text \"hello\"\n"
            "reply 3: hex 0a0b (2 bytes)\n"
            "reply 4: hex 0102ff (3 bytes)\n");
}

TEST_F(CliProxy, EmptyParametersTravelBothWays) {
  const Outcome one = Rpcwire({"call", Address(), "echo", "i32:7", "hex:", "str:after"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out,
            "result: 0 (OK)\n"
            "reply 1: i32 7\n"
            "reply 2: empty\n"
            "reply 3: text \"after\"\n");

  // As many as a record holds, every one of them empty.
  constexpr int kMaxParams = 1280;
  std::vector<std::string> args = {"call", Address(), "echo"};
  args.insert(args.end(), kMaxParams, "hex:");
  const Outcome all = Rpcwire(args);
  EXPECT_EQ(all.status, 0) << all.err;
  std::string expected = "result: 0 (OK)\n";
  for (int i = 1; i <= kMaxParams; ++i) expected += "reply " + std::to_string(i) + ": empty\n";
  EXPECT_EQ(all.out, expected);
}

TEST_F(CliProxy, OutWritesTheChosenReplyParameter) {
  const std::string file = dir_.File("reply.bin");
  const Outcome r = Rpcwire({"call", Address(), "echo", "i32:-5", "str:abc", "--out", "2:" + file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("reply 1: i32 -5\n"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::ReadFile(file), std::string("abc\0", 4));
}

TEST_F(CliProxy, UnregisteredNameFailsWithTheResultName) {
  const Outcome r = Rpcwire({"call", Address(), "no_such_function", "i32:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-1200 (ERR_UNSUPPORTED)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The proxy describes ERR_UNSUPPORTED in GBK; the command shows it decoded, as UTF-8 (pipes and
// files get UTF-8 on every system), in the reply, in JSON and in the error of a failed call.
TEST_F(CliProxy, DescriptionsAreDecodedFromGbk) {
  const std::string text =
      "\xE4\xB8\x8D\xE6\x94\xAF\xE6\x8C\x81\xE7\x9A\x84\xE6\x8E\xA5\xE5\x8F"
      "\xA3\xE6\x88\x96\xE6\x8C\x87\xE4\xBB\xA4.";  // 不支持的接口或指令.
  const Outcome plain = Rpcwire({"call", Address(), "get_err_descs", "i32:-1200"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "result: 0 (OK)\nreply 1: i32 0\nreply 2: text \"" + text + "\"\n");
  const Outcome json = Rpcwire({"call", Address(), "get_err_descs", "i32:-1200", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"size\":20,\"hex\":\"b2bbd6a7b3d6b5c4bdd3bfdabbf2d6b8c1ee2e00\","
                          "\"text\":\"" +
                          text + "\"}]}"),
            std::string::npos)
      << json.out;
  const Outcome failed = Rpcwire({"call", Address(), "no_such_function"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("-1200 (ERR_UNSUPPORTED): " + text), std::string::npos) << failed.err;
  const Outcome failed_json = Rpcwire({"call", Address(), "no_such_function", "--json"});
  EXPECT_NE(failed_json.out.find(",\"description\":\"" + text + "\","), std::string::npos)
      << failed_json.out;
  // Other functions' parameters are never guessed at: the same bytes from echo stay hex.
  const Outcome echo = Rpcwire({"call", Address(), "echo", "hex:b2bbd6a700"});
  EXPECT_NE(echo.out.find("reply 1: hex b2bbd6a700 (5 bytes)"), std::string::npos) << echo.out;
}

TEST_F(CliProxy, MessageReachesTheSubscriberAndThePeerIsListed) {
  const std::string sub_out = dir_.File("sub.out");
  Process sub(ProgramPath("rpcwire"),
              {"subscribe", Address(), "--count", "1", "--timeout", "15000"}, {}, sub_out,
              dir_.File("sub.err"));
  ASSERT_TRUE(WaitForText(sub_out, "subscribed to " + Address(), 10000))
      << ReadFile(dir_.File("sub.err"));
  // The proxy reports the subscriber's connection, and "peers" lists it.
  EXPECT_TRUE(WaitForText(proxy_out_, "peer connected: 127.0.0.1:", 5000)) << ReadFile(proxy_out_);
  const Outcome peers = Rpcwire({"call", Address(), "peers"});
  EXPECT_EQ(peers.status, 0) << peers.err;
  EXPECT_TRUE(std::regex_search(peers.out, std::regex("reply 2: text \"127\\.0\\.0\\.1:[0-9]+\"")))
      << "two peers expected, the subscriber and the caller:\n"
      << peers.out;

  const Outcome sent = Rpcwire({"send-message", Address(), "hello bridge", "42"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("sent: hello bridge 42"), std::string::npos) << sent.out;
  int status = -1;
  ASSERT_TRUE(sub.Wait(10000, &status));
  EXPECT_EQ(status, 0) << ReadFile(dir_.File("sub.err"));
  EXPECT_NE(ReadFile(sub_out).find("message: hello bridge 42\n"), std::string::npos)
      << ReadFile(sub_out);
  EXPECT_TRUE(WaitForText(proxy_out_, "peer left: 127.0.0.1:", 5000)) << ReadFile(proxy_out_);
}

TEST_F(CliProxy, SubscribeWithCountTimesOut) {
  const Outcome r = Rpcwire({"subscribe", Address(), "--count", "1", "--timeout", "2000"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("0 of 1 messages"), std::string::npos) << r.err;
}

TEST_F(CliProxy, SecondProxyCannotStart) {
  const std::string ini = dir_.File("second.ini");
  testsupport::WriteFile(
      ini, "[proxy]\nip = 127.0.0.1\nport = " + std::to_string(testsupport::FreeTcpPort()) + "\n");
  const Outcome r = Rpcwire({"proxy", "--config", ini, "--log", dir_.File("second.log")});
  EXPECT_EQ(r.status, 5);
  // The real cause, in one line: no trace exists to be seen.
  EXPECT_EQ(r.err,
            "rpcwire: UDP port 30001 (discovery) is in use: another proxy runs on this host, and "
            "only one fits\n");
  EXPECT_EQ(r.out.find("proxy started"), std::string::npos) << r.out;
}

// The log at the default level tells each lost connection once, as the one warning a peer that
// leaves makes, and nothing else. Calls and connections need not match one to one (under Wine on
// a loaded machine the proxy has seen four connections end for three calls), so the rule is one
// warning per connection, never two: conx numbers its handles without reuse, so a repeated handle
// is a repeated warning.
TEST_F(CliProxy, OrdinaryPeersComeAndGoWithOneWarningEach) {
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; ++i) {
    const Outcome r = Rpcwire({"call", Address(), "echo", "i32:" + std::to_string(i)});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::regex lost(
      " L2 T[0-9]+ File:netfun CNetSocket::ProcessDisconn\\(Line:582\\) "
      "rpcwire\\(([0-9]+)\\) disconn\n");
  auto handles = [&](const std::string& text) {
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), lost);
         it != std::sregex_iterator(); ++it) {
      seen.push_back((*it)[1].str());
    }
    return seen;
  };
  auto count = [](const std::string& text, const std::regex& re) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                         std::sregex_iterator());
  };
  // Each call's channel has left; the proxy's side of it sees the end within moments.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return handles(ReadFile(dir_.File("proxy.log"))).size() >= kCalls; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a line too many
  const std::string log = ReadFile(dir_.File("proxy.log"));
  const std::vector<std::string> seen = handles(log);
  EXPECT_GE(seen.size(), static_cast<size_t>(kCalls)) << log;
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size())
      << "a connection was reported lost twice\n"
      << log;
  EXPECT_EQ(count(log, std::regex(" L2 ")), static_cast<long>(seen.size())) << log;
  EXPECT_EQ(log.find(" L1 "), std::string::npos) << log;
  EXPECT_EQ(log.find(" L6 "), std::string::npos) << log;
  EXPECT_EQ(ReadFile(proxy_err_), "");
}

// A TLS call to a plain proxy: the proxy never answers the hello, and the command says so at
// the handshake bound, not at its timeout.
TEST_F(CliProxy, ATlsCallToAPlainProxySaysItDidNotAnswer) {
  NEED_CERTS();
  const Outcome r = Rpcwire({"call", "tls:" + Address(), "echo", "--tls-ca", CertDir() + "/ca.pem",
                             "--timeout", "15000"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("did not answer the TLS handshake within 2000 ms (not a TLS proxy?)"),
            std::string::npos)
      << r.err;
  EXPECT_LT(r.elapsed_ms, 7500);
}

TEST_F(CliProxy, CallAndDiscoverSpeakJson) {
  const Outcome call =
      Rpcwire({"call", Address(), "echo", "i32:-2", "str:a\"b", "hex:00ff", "--json"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "{\"peer\":\"" + Address() +
                          "\",\"function\":\"echo\",\"result\":0,\"result_name\":\"OK\","
                          "\"replies\":[{\"size\":4,\"hex\":\"feffffff\",\"i32\":-2},"
                          "{\"size\":4,\"hex\":\"61226200\",\"i32\":6431329,\"text\":\"a\\\"b\"},"
                          "{\"size\":2,\"hex\":\"00ff\"}]}\n");
  const Outcome failed = Rpcwire({"call", Address(), "no_such_function", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out.find("{\"peer\":\"" + Address() +
                            "\",\"function\":\"no_such_function\",\"result\":-1200,"
                            "\"result_name\":\"ERR_UNSUPPORTED\""),
            0u)
      << failed.out;
  EXPECT_NE(failed.err.find("-1200 (ERR_UNSUPPORTED)"), std::string::npos) << failed.err;
  const Outcome found = Rpcwire({"discover", "--timeout", "3000", "--json"});
  EXPECT_EQ(found.status, 0) << found.err;
  const std::regex row("\\{\"desc\":\"" + desc_ + "\",\"address\":\"127\\.0\\.0\\.1\",\"port\":" +
                       std::to_string(port_) + ",\"rtt_ms\":[0-9]+\\.[0-9]{3}\\}\n");
  EXPECT_TRUE(std::regex_search(found.out, row)) << found.out;
}

TEST_F(CliProxy, ProxyStopsCleanlyOnSigterm) {
  // On Windows a console control event reaches the child only through a console that both
  // share, which a test run does not have.
  if (!proxy_->Terminate()) GTEST_SKIP() << "no console shared with the child to send Ctrl-Break";
  int status = -1;
  ASSERT_TRUE(proxy_->Wait(10000, &status));
  EXPECT_EQ(status, 0) << ReadFile(proxy_err_);
  EXPECT_NE(ReadFile(proxy_out_).find("proxy stopped\n"), std::string::npos);
  proxy_.reset();
  // Gone for good: its port refuses calls, and it answers discovery no more.
  const Outcome call = Rpcwire({"call", Address(), "echo", "--timeout", "300"});
  EXPECT_EQ(call.status, 3) << call.err;
  const Outcome r = Rpcwire({"discover", "--timeout", "300"});
  EXPECT_EQ(r.out.find(desc_), std::string::npos) << r.out;
  // Nobody else may answer either, unless another test run's proxy got in between.
  if (r.status != 0) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no proxy answered"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, BadAddressIsAUsageError) {
  for (const char* address : {"1.2.3:5", "1.2.3.4", "1.2.3.256:5", "127.0.0.1:0", "127.0.0.1:70000",
                              "host:80", "127.0.0.1:", "127.0.0.01:5"}) {
    const Outcome r = Rpcwire({"call", address, "echo"});
    EXPECT_EQ(r.status, 2) << address;
    EXPECT_NE(r.err.find("bad address '" + std::string(address) + "'"), std::string::npos) << r.err;
  }
}

// Told before anything connects: a name the protocol cannot carry, a trace level outside 1-6.
TEST_F(Cli, UnusableNameAndLevelAreUsageErrorsAtOnce) {
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"call", closed, std::string(32, 'f')}, "must have 1 to 31 characters"},
      {{"call", closed, ""}, "must have 1 to 31 characters"},
      {{"proxy", "--listen", closed, "--level", "0"}, "--level"},
      {{"proxy", "--listen", closed, "--level", "7"}, "--level"},
  };
  for (const Case& c : cases) {
    const Outcome r = Rpcwire(c.args);
    EXPECT_EQ(r.status, 2) << c.args[c.args.size() - 1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, BadParameterIsAUsageError) {
  for (const char* param : {"i33:7", "i32:abc", "i32:4294967296", "hex:0g", "hex:abc", "plain"}) {
    const Outcome r = Rpcwire({"call", "127.0.0.1:1", "echo", param});
    EXPECT_EQ(r.status, 2) << param;
    EXPECT_NE(r.err.find("bad parameter '" + std::string(param) + "'"), std::string::npos) << r.err;
  }
  const Outcome missing = Rpcwire({"call", "127.0.0.1:1", "echo", "@" + dir_.File("missing")});
  EXPECT_EQ(missing.status, 4) << missing.err;
}

// A wrong allow entry, from the option or from the settings file, stops the proxy command before
// it starts, naming the entry; it never starts a proxy that admits everyone.
TEST_F(Cli, AWrongAllowEntryStopsTheProxy) {
  const std::string ini = dir_.File("allow.ini");
  const std::string port = std::to_string(testsupport::FreeTcpPort());
  testsupport::WriteFile(
      ini, "[proxy]\nip = 127.0.0.1\nport = " + port + "\nallow = 127.0.0.1, 10.1.2.3/16\n");
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"proxy", "--config", ini}, "setting allow: entry '10.1.2.3/16'"},
      {{"proxy", "--config", ini, "--allow", "127.0.0.1,127.0.0.300"}, "entry '127.0.0.300'"},
      {{"proxy", "--config", ini, "--allow", "localhost"}, "entry 'localhost'"},
  };
  for (const Case& c : cases) {
    const Outcome r = Rpcwire(c.args);
    EXPECT_EQ(r.status, 5) << c.named;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("proxy started"), std::string::npos) << r.out;
  }
  // An empty override would silently keep the setting: a usage error instead.
  EXPECT_EQ(Rpcwire({"proxy", "--config", ini, "--allow", " "}).status, 2);
}

TEST_F(Cli, ClosedPortIsRefusedAtOnce) {
  const std::string port = std::to_string(testsupport::FreeTcpPort());
  const Outcome r = Rpcwire({"call", "127.0.0.1:" + port, "echo", "--timeout", "15000"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:" + port + ": connection refused"),
            std::string::npos)
      << r.err;
  EXPECT_LT(r.elapsed_ms, 7500);  // far below the timeout: the refusal is not waited out
}

TEST_F(Cli, ListenerThatStaysSilentGivesUpWithinTheTimeout) {
  // Accepts into its backlog but never answers: the call, not the connection, times out.
  testsupport::RawListener silent;
  ASSERT_TRUE(silent.valid());
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  const Outcome r = Rpcwire({"call", address, "echo", "--timeout", "500"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(address), std::string::npos) << r.err;
  EXPECT_GE(r.elapsed_ms, 450);
  EXPECT_LT(r.elapsed_ms, 5000);
}

// Every way a proxy can be asked for something it cannot have ends at once with one line on
// standard error and no "proxy started": nothing is silently replaced by a default.
TEST_F(Cli, ProxyRefusesWhatItCannotUse) {
  testsupport::RawListener holder;  // a port another program listens on
  ASSERT_TRUE(holder.valid());
  const std::string free_port = std::to_string(testsupport::FreeTcpPort());
  const std::string junk = dir_.File("junk.ini");
  testsupport::WriteFile(junk, "[proxy]\nport = 9999\nthis line is no setting\n");
  const std::string missing = dir_.File("missing.ini");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--listen", "1.2.3.4:" + free_port},
       5,
       "cannot listen on 1.2.3.4:" + free_port + ": the address is not available"},
      {{"--listen", "127.0.0.1:" + std::to_string(holder.port())},
       5,
       "cannot listen on 127.0.0.1:" + std::to_string(holder.port()) + ": the port is in use"},
      {{"--config", missing}, 5, "settings file '" + missing + "': cannot be read: "},
      {{"--config", dir_.path()}, 5, "settings file '" + dir_.path() + "': is a directory"},
      {{"--config", junk},
       5,
       "settings file '" + junk + "': line 3 is neither [section], key = value nor a comment"},
      {{"--log", dir_.File("no/such/dir/proxy.log"), "--listen", "127.0.0.1:" + free_port},
       4,
       "cannot write the log file '" + dir_.File("no/such/dir/proxy.log") + "'"},
      {{"--listen", "127.0.0.1:" + free_port, "--desc", std::string(32, 'd')},
       2,
       "--desc takes at most 31 characters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"proxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = Rpcwire(args);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.err.find("rpcwire: " + c.error), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// TLS material the proxy cannot use stops it before it starts, with the reason on one line; a
// build without the engine stops for that, never starting in the clear. Without certificates the
// cases the engine would judge stop at the certificate file instead.
TEST_F(Cli, ATlsProxyRefusesMaterialItCannotUse) {
  const std::string d = CertDir().empty() ? dir_.path() + "/" : CertDir() + "/";
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  const std::string maybe = dir_.File("maybe.ini");
  testsupport::WriteFile(maybe, "[proxy]\ntls = maybe\ntls_cert = " + d +
                                    "server.pem\ntls_key = " + d + "server.key\n");
  // Without certificates (no openssl command, or a Windows run, where scripts do not run) the
  // engine never sees a key or a date: the command stops at the certificate file it cannot read.
  const bool certs = !CertDir().empty();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
    bool judged_by_engine;
  } cases[] = {
      {{"--tls-cert", d + "nowhere.pem", "--tls-key", d + "server.key"}, 5, "nowhere.pem", true},
      {{"--tls-cert", d + "server.pem", "--tls-key", d + "client.key"},
       5,
       "client.key is not the key of certificate",
       true},
      {{"--tls-cert", d + "expired.pem", "--tls-key", d + "expired.key"},
       5,
       "expired.pem expired on 2020-01-31 00:00:00 UTC",
       true},
      {{"--tls-cert", d + "server.pem", "--tls-key", d + "server.key", "--tls-client", "required"},
       5,
       "tls_client = required needs tls_ca",
       false},
      {{"--tls-cert", d + "server.pem"}, 5, "tls = on needs tls_key", false},
      {{"--config", maybe}, 5, "tls = maybe is neither on nor off", false},
      {{"--tls-cert", d + "server.pem", "--tls-key", d + "server.key", "--tls-client", "always"},
       2,
       "--tls-client takes none, optional or required, not 'always'",
       false},
      {{"--tls-ca", d + "ca.pem"}, 2, "--tls-ca and --tls-client need TLS on", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"proxy", "--listen", listen};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = Rpcwire(args);
    EXPECT_EQ(r.status, c.status);
    const std::string error =
        c.judged_by_engine && !certs ? "certificate file " + c.args[1] + ": " : c.error;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A proxy of the command over TLS asking for client certificates, and calls of the command to
// it: the good ones served, each refusal told in words with its exit status and in well under
// the call's timeout.
TEST_F(Cli, CallsOverTlsAreServedOrRefusedInWords) {
  NEED_CERTS();
  const std::string d = CertDir() + "/";
  const uint16_t port = testsupport::FreeTcpPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string log = dir_.File("tls-proxy.log");
  const std::string out = dir_.File("tls-proxy.out");
  std::unique_ptr<Process> proxy;
  bool up = false;
  // UDP port 30001 may be held for a moment by another test's proxy (see CliProxy).
  for (int attempt = 0; attempt < 40 && !up; ++attempt) {
    proxy = std::make_unique<Process>(
        ProgramPath("rpcwire"),
        std::vector<std::string>{"proxy", "--listen", address, "--register-echo", "--log", log,
                                 "--level", "5", "--tls-cert", d + "server.pem", "--tls-key",
                                 d + "server.key", "--tls-ca", d + "ca.pem", "--tls-client",
                                 "required"},
        std::vector<std::string>{}, out, dir_.File("tls-proxy.err"));
    ASSERT_TRUE(proxy->started());
    int status = -1;
    const bool ended = testsupport::WaitFor(
        [&] {
          return ReadFile(out).find("stop with Ctrl-C") != std::string::npos ||
                 proxy->Wait(0, &status);
        },
        10000);
    up = ended && status == -1;
    if (up) break;
    ASSERT_EQ(status, 5) << ReadFile(dir_.File("tls-proxy.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(up) << "UDP port 30001 stayed taken: " << ReadFile(dir_.File("tls-proxy.err"));
  EXPECT_NE(ReadFile(out).find("tls: on, certificate " + d +
                               "server.pem, client certificates "
                               "required from " +
                               d + "ca.pem"),
            std::string::npos)
      << ReadFile(out);
  const std::string tls = "tls:" + address;
  const std::vector<std::string> mine = {"--tls-ca",       d + "ca.pem", "--tls-cert",
                                         d + "client.pem", "--tls-key",  d + "client.key"};
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard output for status 0, else on standard error
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"mutual authentication", with({tls, "echo", "str:hi"}, mine), 0, "reply 1: text \"hi\""},
      {"wrong CA",
       {tls, "echo", "--tls-ca", d + "other-ca.pem", "--tls-cert", d + "client.pem", "--tls-key",
        d + "client.key"},
       3,
       "TLS handshake with " + address + " failed: unknown CA"},
      {"name mismatch", with({tls, "echo", "--tls-name", "elsewhere.test"}, mine), 3,
       "failed: name mismatch"},
      {"no client certificate",
       {tls, "echo", "--tls-ca", d + "ca.pem"},
       3,
       "failed: no client certificate"},
      {"expired client certificate",
       {tls, "echo", "--tls-ca", d + "ca.pem", "--tls-cert", d + "expired-client.pem", "--tls-key",
        d + "expired-client.key"},
       3,
       "failed: the server says our certificate is expired"},
      {"plain call to a TLS proxy",
       {address, "echo"},
       3,
       "if it is a TLS proxy, which closes plain peers at once, call " + tls},
      {"missing CA file", {tls, "echo", "--tls-ca", d + "nowhere.pem"}, 4, "nowhere.pem"},
      {"certificate without key",
       {tls, "echo", "--tls-ca", d + "ca.pem", "--tls-cert", d + "client.pem"},
       2,
       "--tls-cert and --tls-key go together"},
      {"TLS options on a plain address",
       {address, "echo", "--tls-ca", d + "ca.pem"},
       2,
       "--tls-ca needs a tls: address"},
      {"no CA at all", {tls, "echo"}, 2, "a tls: address needs --tls-ca FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = with({"call"}, c.args);
    args.insert(args.end(), {"--timeout", "15000"});
    const Outcome r = Rpcwire(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.said), std::string::npos) << r.out << r.err;
    // Told long before the timeout: nothing waited it out.
    EXPECT_LT(r.elapsed_ms, 7500);
  }
  EXPECT_NE(ReadFile(log).find("peer 127.0.0.1: TLS client certificate of rpcwire-client "
                               "verified, admitted"),
            std::string::npos);
  int status = 0;
  if (!proxy->Terminate() || !proxy->Wait(10000, &status)) proxy->Kill();
}

// The command line overrides the settings for one run, says what it could not take from the
// file, and leaves the file as it was.
TEST_F(Cli, ProxyTakesOverridesAndWarnsAboutUnusableSettings) {
  const uint16_t port = testsupport::FreeTcpPort();
  const std::string ini = dir_.File("user.ini");
  const std::string body = "[proxy]\nport = 70000\nip = 127.0.0.1\ndesc = " + std::string(40, 'd') +
                           "\ntimeout = soon\ncolour = blue\ntimeout = 5000\ntls = off\n" +
                           "tls_cert = " + dir_.File("never-read.pem") + "\n";
  testsupport::WriteFile(ini, body);
  const std::string out = dir_.File("proxy.out");
  const std::string err = dir_.File("proxy.err");
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Process proxy(
      ProgramPath("rpcwire"),
      {"proxy", "--config", ini, "--listen", address, "--desc", "for this run", "--register-echo"},
      {}, out, err);
  ASSERT_TRUE(WaitForText(out, "proxy started", 10000)) << ReadFile(err);
  EXPECT_NE(ReadFile(out).find("proxy started on " + address + " \"for this run\" (resend never)"),
            std::string::npos)
      << ReadFile(out);
  const std::string warnings = ReadFile(err);
  for (const char* w :
       {// What the library makes of each value: the low 16 bits of a port, the default of
        // a timeout that is no number, and only the first of repeated keys.
        "port = 70000 is not a port number (1-65535); using 4464",
        "desc has 40 characters, more than 31; using Local",
        "timeout = soon is not a number; using -1 (never resend)",
        "unknown key 'colour' in [proxy] ignored",
        "timeout is repeated on line 7 of section [proxy]; only its first line counts",
        // TLS material beside tls = off: the proxy listens in the clear, as the setting says.
        "tls is off, so tls_cert is ignored: the proxy listens without TLS"}) {
    EXPECT_NE(warnings.find("rpcwire: warning: " + ini + ": " + std::string(w) + "\n"),
              std::string::npos)
        << w << "\n"
        << warnings;
  }
  const Outcome call = Rpcwire({"call", address, "echo", "i32:1"});
  EXPECT_EQ(call.status, 0) << call.err;
  const Outcome found = Rpcwire({"discover", "--timeout", "3000"});
  EXPECT_NE(found.out.find("for this run"), std::string::npos) << found.out;
  int status = -1;
  if (proxy.Terminate()) {
    EXPECT_TRUE(proxy.Wait(10000, &status));
  }
  EXPECT_EQ(testsupport::ReadFile(ini), body) << "the user's settings are never written";
}

// Settings files that once kept the command reading, or waiting, for good are answered at once:
// what is no regular file is refused before a byte is read, a file is read no further than the
// settings library reads, and a file of many keys costs no more than its length.
TEST_F(Cli, EveryKindOfSettingsFileIsAnsweredAtOnce) {
  std::string many_keys = "[proxy]\n", many_repeats = "[proxy]\n";
  for (int i = 0; i < 90000; ++i) many_keys += "k" + std::to_string(i) + "=1\n";
  for (int i = 0; i < 90000; ++i) many_repeats += "port=1\n";
  many_keys += "no setting\n";
  many_repeats += "no setting\n";
  ASSERT_LT(many_keys.size(), kSettingsFileMax);
  struct Case {
    const char* what;
    std::string path;     // a file of the test when content is set
    std::string content;  // "<fifo>": a named pipe without a writer
    std::string error;
  };
  std::vector<Case> cases = {
      {"over 1 MiB", dir_.File("big.ini"), "[proxy]\n" + std::string(kSettingsFileMax, ';'),
       "is larger than 1 MiB"},
      {"90,000 keys", dir_.File("keys.ini"), many_keys,
       "line 90002 is neither [section], key = value nor a comment"},
      {"90,000 repeats", dir_.File("repeats.ini"), many_repeats,
       "line 90002 is neither [section], key = value nor a comment"},
      {"a port on which the library does not start", dir_.File("port.ini"), "[proxy]\nport = abc\n",
       "the proxy does not start on port 0"},
  };
#if !defined(_WIN32)
  cases.push_back({"a named pipe", dir_.File("pipe.ini"), "<fifo>", "is not a regular file"});
  cases.push_back({"/dev/zero", "/dev/zero", "", "is not a regular file"});
  cases.push_back({"/dev/urandom", "/dev/urandom", "", "is not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content == "<fifo>") {
#if !defined(_WIN32)
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
#endif
    } else if (!c.content.empty()) {
      testsupport::WriteFile(c.path, c.content);
    }
    const Outcome r = Rpcwire({"proxy", "--config", c.path});
    EXPECT_EQ(r.status, 5) << r.err;
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last.find("rpcwire: settings file '" + c.path + "': "), 0u) << r.err;
    EXPECT_NE(last.find(c.error), std::string::npos) << r.err;
    EXPECT_LT(r.elapsed_ms, 10000);
    EXPECT_LT(r.err.size(), 4096u) << "a bounded number of warnings";
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, HelpVersionAndUnknownCommands) {
  const Outcome version = Rpcwire({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "rpcwire " RPCWIRE_TEST_VERSION "\n");
  for (const char* command : {"proxy", "discover", "call", "send-message", "subscribe"}) {
    const Outcome help = Rpcwire({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.find("Usage: rpcwire " + std::string(command)), 0u) << help.out;
    // One line pointing at the table, not the table again in every subcommand.
    EXPECT_NE(help.out.find("Exit status: 0 success; the others in `rpcwire --help`."),
              std::string::npos)
        << help.out;
    EXPECT_EQ(help.out.find("  5  the proxy could not start"), std::string::npos) << help.out;
  }
  EXPECT_NE(Rpcwire({"--help"}).out.find("  5  the proxy could not start"), std::string::npos);
  // The examples of the help that claim to stay on this host really do.
  const Outcome help = Rpcwire({"--help"});
  EXPECT_NE(help.out.find("rpcwire proxy --listen 127.0.0.1:9999 --register-echo &"),
            std::string::npos)
      << help.out;
  EXPECT_NE(
      Rpcwire({"proxy", "--help"}).out.find("(this host only): rpcwire proxy --listen 127.0.0.1:"),
      std::string::npos);
  EXPECT_EQ(Rpcwire({}).status, 2);
  EXPECT_EQ(Rpcwire({"frobnicate"}).status, 2);
  EXPECT_EQ(Rpcwire({"call", "127.0.0.1:1", "echo", "--bogus"}).status, 2);
  EXPECT_EQ(Rpcwire({"call", "127.0.0.1:1"}).status, 2);
}

TEST_F(Cli, EchoExamplesTalk) {
  const std::string port = std::to_string(testsupport::FreeTcpPort());
  const std::string server_out = dir_.File("server.out");
  Process server(ProgramPath("echo_server"), {port, "1"}, {}, server_out, dir_.File("server.err"));
  ASSERT_TRUE(WaitForText(server_out, "waiting", 10000));
  const Outcome client = RunProgram(dir_, "echo_client", {port, "over the wire"});
  EXPECT_EQ(client.status, 0) << client.out << client.err;
  EXPECT_NE(client.out.find("-> \"over the wire\""), std::string::npos) << client.out;
  int status = -1;
  ASSERT_TRUE(server.Wait(10000, &status));
  EXPECT_EQ(status, 0);
}

// The C service and its C++ twin serve the discovering client alike.
TEST_F(Cli, ProxyExamplesTalk) {
  constexpr uint16_t kDiscoveryPort = 30001;
  for (const std::string service_name : {"proxy_service", "proxy_service_cpp"}) {
    // The service before this one may still hold the discovery port (under Wine, a moment after
    // it was killed).
    ASSERT_TRUE(testsupport::WaitUdpPortFree(kDiscoveryPort, 30000));
    const std::string port = std::to_string(testsupport::FreeTcpPort());
    const std::string ini = dir_.File("example.ini");
    testsupport::WriteFile(ini, "[proxy]\nip = 127.0.0.1\nport = " + port + "\ndesc = example\n");
    const std::string service_out = dir_.File(service_name + ".out");
    const std::string service_log = dir_.File(service_name + ".log");
    Process service(ProgramPath(service_name.c_str()), {"30"},
                    {"KVSTORE_FILE=" + ini, "JOURNAL_FILE=" + service_log}, service_out,
                    dir_.File(service_name + ".err"));
    ASSERT_TRUE(WaitForText(service_out, "serves add", 10000))
        << service_name << ": " << ReadFile(dir_.File(service_name + ".err"));
    const Outcome client = RunProgram(dir_, "discover_client", {});
    EXPECT_EQ(client.status, 0) << service_name << ": " << client.out << client.err;
    EXPECT_NE(client.out.find("found \"example\" at 127.0.0.1:" + port), std::string::npos)
        << service_name << ": " << client.out;
    EXPECT_NE(client.out.find("add(2, 40) = 42"), std::string::npos) << client.out;
    EXPECT_TRUE(WaitForText(service_out, service_name + ": add(2, 40) = 42", 10000))
        << ReadFile(service_out);
    // Quiet by default: a program that starts a proxy sees no progress or frame traces.
    const std::string log = ReadFile(service_log);
    EXPECT_EQ(log.find(" L5 "), std::string::npos) << log;
    EXPECT_EQ(log.find(" L6 "), std::string::npos) << log;
  }
}

TEST_F(Cli, ExamplesAnswerHelpWithoutStartingAnything) {
  for (const char* example : {"echo_server", "echo_client", "proxy_service", "proxy_service_cpp",
                              "discover_client", "subscriber"}) {
    for (const char* option : {"--help", "-h"}) {
      const Outcome r = RunProgram(dir_, example, {option});
      EXPECT_EQ(r.status, 0) << example << " " << option << ": " << r.err;
      EXPECT_EQ(r.out.find(std::string("Usage: ") + example), 0u) << r.out;
      EXPECT_LT(r.elapsed_ms, 5000) << example;
    }
  }
}

}  // namespace
