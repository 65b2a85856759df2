// Portable parts of the test fixtures: temporary directories, files, environment, clocks.
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("rpcwire-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  std::abort();  // a test machine without a writable temporary directory cannot run the suite
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_old_ = old != nullptr;
  if (had_old_) old_ = old;
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
  _putenv_s(name_.c_str(), had_old_ ? old_.c_str() : "");
#else
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
#endif
}

uint16_t FreeTcpPort() {
  // Below the systems' ephemeral ranges (Linux from 32768, Windows from 49152): a port the system
  // picked with port 0 is one it also hands to outgoing connections, and tests that open hundreds
  // of those at once could take it between this check and the bind that follows.
  static std::atomic<uint32_t> serial{0};
  std::minstd_rand pick(static_cast<uint32_t>(NowMs()) ^ (serial.fetch_add(1) * 2654435761u) ^
                        static_cast<uint32_t>(std::random_device{}()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(20000 + pick() % 12000);
    if (BindTcpPort(port) == port) return port;
  }
  return BindTcpPort(0);
}

bool WaitUdpPortFree(uint16_t port, int timeout_ms) {
  return WaitFor([&] { return BindUdpPort(port); }, timeout_ms);
}

bool HaveOpenssl() {
  return std::system("command -v openssl > /dev/null 2>&1") == 0;
}

const std::string& TestCertDir(const char* source_dir) {
  static TempDir dir;
  static const bool made = HaveOpenssl() && [&] {
    const std::string cmd = std::string("bash '") + source_dir + "/scripts/make-test-ca.sh' '" +
                            dir.path() + "' > '" + dir.path() + "/made.txt' 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  static const std::string empty;
  return made ? dir.path() : empty;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace testsupport
