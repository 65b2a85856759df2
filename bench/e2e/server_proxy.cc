// The proxy under load: runs the proxy service with a registered echo function. The peer driver
// reads this process's threads and memory from /proc, so nothing here adds a thread of its own.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "rpcwire.h"
#include "rpcwire_proxy.h"

namespace {

int Echo(CNetFun* rec) {
  thread_local std::vector<uint8_t> buf;
  const int n = rpcwire_get_cur_param_size(rec);
  if (static_cast<size_t>(n) > buf.size()) buf.resize(static_cast<size_t>(n));
  if (n > 0 && rpcwire_pop_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                 nullptr, 0) != 0) {
    return ERR_FAILED;
  }
  return rpcwire_push_param(rec, buf.data(), n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  const std::string ini = "/tmp/rpcwire_bench_proxy_" + std::to_string(getpid()) + ".ini";
  FILE* f = std::fopen(ini.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "[proxy]\nport = %s\nip = 127.0.0.1\n", argv[1]);
  std::fclose(f);
  setenv("KVSTORE_FILE", ini.c_str(), 1);
  if (proxy_init() != 0) {
    std::fprintf(stderr, "proxy_init failed (is another proxy running on UDP 30001?)\n");
    return 1;
  }
  proxy_regist_fun("echo", Echo);
  bench::AnnounceReady();
  bench::WaitForStop(900, [&] { unlink(ini.c_str()); });
}
