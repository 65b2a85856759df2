// The proxy's settings file under faults: a process killed while saving, and files no one should
// have to read. The settings must stay whole and the defaults must win over junk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "child_process.h"
#include "kvstore.h"
#include "proxy/proxy_state.h"
#include "rpcwire_proxy.h"
#include "test_support.h"

namespace {

constexpr const char* kChildEnv = "RPCWIRE_HARDENING_SETTINGS";

// The four values of generation n, each a different function of n, so any mix of generations
// in one file shows.
ProxyInfo Generation(int n) {
  ProxyInfo info{};
  std::snprintf(info.desc, sizeof info.desc, "gen-%d", n % 1000000);
  const std::string ip = "10." + std::to_string(n / 62500 % 250) + "." +
                         std::to_string(n / 250 % 250) + "." + std::to_string(n % 250);
  std::snprintf(info.ip, sizeof info.ip, "%s", ip.c_str());
  info.port = static_cast<uint16_t>(2000 + n % 60000);
  info.timeout = static_cast<uint16_t>(3000 + n % 60000);
  return info;
}

}  // namespace

// Each writer process saves generations from a base of its own, so that every save of a round
// is newer than everything the rounds before it left in the file.
constexpr int kRoundGenerations = 50000;

// The writer process: saves generation after generation, from the base in its environment,
// until it is killed.
TEST(HardeningSettingsWriterChildProcess, SavesForever) {
  const char* base_text = std::getenv(kChildEnv);
  if (base_text == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  rpcwire::proxy::LoadConfigLibrary();
  ASSERT_NE(rpcwire::proxy::State().modify_sys_cfg, nullptr);
  const int base = std::atoi(base_text);
  for (int n = base; n < base + kRoundGenerations; ++n) {
    const ProxyInfo info = Generation(n);
    ASSERT_EQ(proxy_set_info(&info), 0);
  }
}

// SIGKILL at random moments of the saving: the file is always the outcome of whole saves.
TEST(SettingsFault, KillDuringSaveLeavesWholeSaves) {
  testsupport::TempDir dir;
  const std::string file = dir.File("settings.ini");
  testsupport::ScopedEnv env("KVSTORE_FILE", file);
  const ProxyInfo first = Generation(0);
  testsupport::WriteFile(file, "; kept\n[proxy]\ndesc = " + std::string(first.desc) +
                                   "\nip = " + first.ip + "\nport = " + std::to_string(first.port) +
                                   "\ntimeout = " + std::to_string(first.timeout) +
                                   "\n[other]\nkey = stays\n");
  std::mt19937 rng(12345);
  int mixed = 0;
  std::string example;
  // What the file held before the round: the keys a round has not saved yet keep these.
  ProxyInfo before = first;
  for (int round = 0; round < 12; ++round) {
    const int base = 1 + round * kRoundGenerations;
    {
      auto writer = testsupport::StartSelf("HardeningSettingsWriterChildProcess.SavesForever",
                                           kChildEnv, std::to_string(base).c_str());
      ASSERT_NE(writer, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 400));
      writer->Kill();
    }
    const char* desc = get_cfg(file.c_str(), "proxy", "desc");
    const char* ip = get_cfg(file.c_str(), "proxy", "ip");
    const char* port = get_cfg(file.c_str(), "proxy", "port");
    const char* timeout = get_cfg(file.c_str(), "proxy", "timeout");
    const char* other = get_cfg(file.c_str(), "other", "key");
    ASSERT_TRUE(desc != nullptr && ip != nullptr && port != nullptr && timeout != nullptr &&
                other != nullptr)
        << "round " << round << ": a key went missing";
    EXPECT_STREQ(other, "stays");
    ASSERT_EQ(std::strncmp(desc, "gen-", 4), 0) << desc;
    // proxy_set_info saves its keys one by one, in the order ip, desc, port, timeout, and each
    // save replaces the file whole. So the file must be what some number of those single saves
    // made: the first k keys of generation g and the rest of generation g - 1 (or, for the
    // round's first generation, of what the file held before it), or no save of the round at
    // all. Anything else is a torn save.
    auto same = [&](const ProxyInfo& i, const ProxyInfo& d, const ProxyInfo& p,
                    const ProxyInfo& t) {
      return std::strcmp(ip, i.ip) == 0 && std::strcmp(desc, d.desc) == 0 &&
             std::atoi(port) == p.port && std::atoi(timeout) == t.timeout;
    };
    bool whole = same(before, before, before, before);
    ProxyInfo now = before;
    // The desc key names its generation g, or g - 1 when ip alone of g was saved, or what the
    // file held before when that g is the round's first.
    const int d = std::atoi(desc + 4);
    for (const int g : {d, d + 1, base}) {
      if (whole || g < base || g >= base + kRoundGenerations) continue;
      const ProxyInfo cur = Generation(g);
      const ProxyInfo prev = g > base ? Generation(g - 1) : before;
      for (int k = 1; k <= 4 && !whole; ++k) {
        whole = same(cur, k >= 2 ? cur : prev, k >= 3 ? cur : prev, k >= 4 ? cur : prev);
      }
    }
    if (whole) {
      std::snprintf(now.desc, sizeof now.desc, "%s", desc);
      std::snprintf(now.ip, sizeof now.ip, "%s", ip);
      now.port = static_cast<uint16_t>(std::atoi(port));
      now.timeout = static_cast<uint16_t>(std::atoi(timeout));
      before = now;
    } else {
      ++mixed;
      example = std::string("desc=") + desc + " ip=" + ip + " port=" + port + " timeout=" + timeout;
    }
  }
  EXPECT_EQ(mixed, 0) << "files no sequence of whole saves makes, e.g. " << example;
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    leftovers += e.path().filename().string().find(".tmp.") != std::string::npos;
  std::printf("temporary files left by the killed writer: %d\n", leftovers);
}

// Settings files that are broken in every way a file can be: the proxy falls back to each
// default and never fails to read.
TEST(SettingsFault, NastyFilesGiveTheDefaults) {
  testsupport::TempDir dir;
  const std::string huge = "[proxy]\nport = 4242\n" + std::string(2 << 20, '#') + "\n";
  struct Case {
    const char* what;
    std::string content;  // a directory when "<dir>"
  } cases[] = {
      {"empty", ""},
      {"binary junk", std::string("\x00\xff\xfe[proxy]\x00port=1\x01\n", 16)},
      {"larger than a settings file may be", huge},
      {"a directory, not a file", "<dir>"},
      {"header without bracket", "[proxy\nport = 4242\ndesc = x\n"},
      {"keys before the section", "port = 4242\ndesc = x\n[proxy]\n"},
      {"NUL inside values", std::string("[proxy]\nport = 42\x00"
                                        "42\ndesc = a\x00z\n",
                                        31)},
      {"values out of every range",
       "[proxy]\ndesc = " + std::string(40, 'd') + "\nip = 1.2.3.4.5\ntimeout = 12abc\n"},
      {"over-long lines", "[proxy]\nip = " + std::string(5000, '1') + "\n"},
      {"only separators", "[proxy]\n=\n==\n = \n[]\n[ ]\n"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.File(std::string("s") + std::to_string(&c - cases) + ".ini");
    if (c.content == "<dir>")
      std::filesystem::create_directory(file);
    else
      testsupport::WriteFile(file, c.content);
    testsupport::ScopedEnv env("KVSTORE_FILE", file);
    rpcwire::proxy::LoadConfigLibrary();
    rpcwire::proxy::ReadSettings();
    ProxyInfo info;
    ASSERT_EQ(proxy_get_info(&info), 0);
    EXPECT_EQ(info.port, rpcwire::proxy::kDefaultPort) << c.what;
    EXPECT_STREQ(info.desc, rpcwire::proxy::kDefaultDesc) << c.what;
    EXPECT_STREQ(info.ip, rpcwire::proxy::kDefaultIp) << c.what;
    EXPECT_EQ(info.timeout, 65535) << c.what;
  }
  rpcwire::proxy::UnloadConfigLibrary();
}

// What proxy_set_info stores is what the next start reads, spaces and quotes at either end
// included, and the file still reads as text an editor shows plainly.
TEST(SettingsFault, AStoredDescriptionReadsBackWhole) {
  testsupport::TempDir dir;
  const std::string file = dir.File("settings.ini");
  testsupport::ScopedEnv env("KVSTORE_FILE", file);
  rpcwire::proxy::LoadConfigLibrary();
  const char* descs[] = {"  lead and trail  ", "\"quoted\"", " ", "\"", "tail\"", "plain words"};
  for (const char* desc : descs) {
    SCOPED_TRACE(std::string("[") + desc + "]");
    ProxyInfo info{};
    std::snprintf(info.desc, sizeof info.desc, "%s", desc);
    std::snprintf(info.ip, sizeof info.ip, "127.0.0.1");
    info.port = 4242;
    info.timeout = 5000;
    ASSERT_EQ(proxy_set_info(&info), 0);
    // The next start, with the library loaded afresh, as a new process would.
    rpcwire::proxy::UnloadConfigLibrary();
    rpcwire::proxy::LoadConfigLibrary();
    rpcwire::proxy::ReadSettings();
    ProxyInfo read{};
    ASSERT_EQ(proxy_get_info(&read), 0);
    EXPECT_STREQ(read.desc, desc) << testsupport::ReadFile(file);
    EXPECT_EQ(read.port, 4242);
  }
  EXPECT_NE(testsupport::ReadFile(file).find("desc = plain words\n"), std::string::npos);
  rpcwire::proxy::UnloadConfigLibrary();
}
