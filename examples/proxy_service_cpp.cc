// proxy_service_cpp.cc: proxy_service.c through the C++ interface, rpcwire.hpp: the proxy service
// with an "add" function that any peer can call, registered as a lambda.
//
// Usage: proxy_service_cpp [SECONDS]   (default 60; Ctrl-C stops it sooner)
// Settings come from the file named by KVSTORE_FILE, section [proxy]: port (9999), ip (0.0.0.0),
// desc ("Local"). For a loopback-only try, use a file with "ip = 127.0.0.1". Then run
// discover_client, or `rpcwire call 127.0.0.1:9999 add i32:2 i32:40`.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "example_os.h"
#include "rpcwire.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) {
  stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (answer_help(argc, argv,
                  "Usage: proxy_service_cpp [SECONDS]\n"
                  "Runs the proxy service for SECONDS (default 60; Ctrl-C stops it sooner)\n"
                  "and serves \"add\". Settings come from the file named by KVSTORE_FILE,\n"
                  "section [proxy]; without one the proxy listens on every interface\n"
                  "(ip 0.0.0.0), port 9999. For this host only, use a file with\n"
                  "  [proxy]\n"
                  "  ip = 127.0.0.1\n")) {
    return 0;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // Binds the TCP port of the settings and UDP port 30001 for discovery: one proxy per host.
  // The proxy stops when `proxy` ends, also when an exception leaves main's block.
  rpcwire::Result<rpcwire::Proxy> started = rpcwire::Proxy::try_start();
  if (!started) {
    std::fprintf(stderr,
                 "proxy_service_cpp: cannot start (is another proxy running on this host?)\n");
    return 1;
  }
  rpcwire::Proxy proxy = std::move(*started);

  // Runs on the proxy's pool threads, several at once, so it keeps no shared state. A request
  // without two 4-byte integers makes pop throw, and the caller gets that failure's code.
  const rpcwire::Result<void> added =
      proxy.try_handle("add", [](rpcwire::Request& in, rpcwire::Reply& out) {
        const int32_t a = in.pop<int32_t>();
        const int32_t b = in.pop<int32_t>();
        const int32_t sum =
            static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
        std::printf("proxy_service_cpp: add(%d, %d) = %d\n", a, b, sum);
        std::fflush(stdout);
        out.push(sum);
      });
  if (!added) {
    std::fprintf(stderr, "proxy_service_cpp: cannot register add: %s\n", added.name());
    return 1;
  }
  const ProxyInfo info = rpcwire::Proxy::info();
  std::printf("proxy_service_cpp: \"%s\" on %s:%u serves add\n", info.desc, info.ip, info.port);
  std::fflush(stdout);

  // The proxy works on its own threads; this one reports the number of peers as it changes.
  std::size_t peers = 0;
  for (int waited = 0; !stop && waited < seconds * 1000; waited += 100) {
    const std::size_t now = rpcwire::Proxy::peers().size();
    if (now != peers) std::printf("proxy_service_cpp: %u peer(s) connected\n", unsigned(now));
    std::fflush(stdout);
    peers = now;
    sleep_ms(100);
  }

  proxy.stop();  // disconnects every peer and forgets the registrations
  std::printf("proxy_service_cpp: stopped\n");
  return 0;
}
