// cpp_consumer.cc: a C++ program outside the source tree that uses the installed rpcwire.hpp.
//
// Usage: cpp_consumer PORT   (KVSTORE_FILE names settings with that port)
// Exits 0 when the installed header and library work together: the proxy started, a handler
// registered as a lambda, and a real call to it on 127.0.0.1 through a channel.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpcwire.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  try {
    rpcwire::Proxy proxy = rpcwire::Proxy::start();
    if (rpcwire::Proxy::info().port != port) return 13;
    proxy.handle("greet", [](rpcwire::Request& in, rpcwire::Reply& out) {
      const std::string who = in.pop_string();
      const int32_t n = in.pop<int32_t>();
      out.push("hello, " + who, n + 1);
    });
    rpcwire::Channel channel = rpcwire::Channel::connect("127.0.0.1", port);
    if (!channel.wait_connected(std::chrono::seconds(5))) return 14;
    rpcwire::CallRecord reply = channel.call("greet", std::string_view("installed"), int32_t{41});
    if (reply.pop_string() != "hello, installed" || reply.pop<int32_t>() != 42) return 15;
    if (channel.try_call("nobody").code() != ERR_UNSUPPORTED) return 16;
  } catch (const rpcwire::Error& e) {
    std::fprintf(stderr, "cpp_consumer: %s\n", e.what());
    return 17;
  }
  std::printf("cpp consumer: installed rpcwire.hpp works\n");
  return 0;
}
