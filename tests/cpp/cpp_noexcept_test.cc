// The C++ interface in a program built without exceptions: only the try_ forms exist, and a
// channel pair serves, calls and fails through them. Prints its verdict for the launcher.
#include <cstdio>
#include <cstring>
#include <string>

#include "rpcwire.hpp"
#include "test_support.h"

#if RPCWIRE_HPP_EXCEPTIONS
#error "this program must be built without exceptions"
#endif

namespace {

// Counts failed checks; main turns a nonzero count into exit status 1 at the end.
int failures = 0;

// Records a failure but doesn't stop the run, so code that depends on the checked condition must
// test it again itself.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("cpp_noexcept_test: FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  const uint16_t port = testsupport::FreeTcpPort();
  rpcwire::Result<rpcwire::Channel> server = rpcwire::Channel::try_listen("127.0.0.1", port);
  rpcwire::Result<rpcwire::Channel> client = rpcwire::Channel::try_connect("127.0.0.1", port);
  Check(server.ok() && client.ok(), "channels made");
  // Check has only counted a failure, and the -> calls below need a Result that holds a channel.
  if (!server || !client) return 1;

  // The handler pops in the order the caller pushed: 2, then 40. It replies with 42, then "sum",
  // and its return value becomes the code the caller sees.
  Check(server
            ->try_serve([](rpcwire::Request& in, rpcwire::Reply& out) {
              const rpcwire::Result<int32_t> a = in.try_pop<int32_t>();
              const rpcwire::Result<int32_t> b = in.try_pop<int32_t>();
              // The handler's own result code, as there is nothing to throw.
              if (!a || !b) return static_cast<int>(ERR_PARSE);
              return out.try_push(*a + *b, "sum").code();
            })
            .ok(),
        "serve");
  // Calls need an established link; without one they return ERR_NOT_CONNECTED, as the last check
  // shows.
  Check(client->wait_connected(std::chrono::seconds(10)), "connected");

  rpcwire::Result<rpcwire::CallRecord> reply = client->try_call("add", int32_t{2}, int32_t{40});
  Check(reply.ok(), "call");
  if (reply) {
    const rpcwire::Result<int32_t> sum = reply->try_pop<int32_t>();
    Check(sum.ok() && *sum == 42, "2 + 40 = 42");
    const rpcwire::Result<std::string> text = reply->try_pop_c_string();
    Check(text.ok() && *text == "sum", "the reply's text");
  }

  // The handler's first pop takes 2 and its second finds nothing, so its ERR_PARSE comes back as
  // the code of the call.
  const rpcwire::Result<rpcwire::CallRecord> short_request = client->try_call("add", int32_t{2});
  Check(short_request.code() == ERR_PARSE, "a request that is short of a parameter");
  Check(std::strcmp(short_request.name(), "ERR_PARSE") == 0, "the code's name");
  Check(short_request.error() == rpcwire::errc::parse, "the code as a std::error_code");

  rpcwire::Result<rpcwire::CallRecord> wrong = client->try_call("add", int32_t{1}, int32_t{1});
  // The call itself succeeds with an int32_t 2; only the local read fails, asking for 8 bytes
  // where the parameter has 4.
  Check(wrong.ok() && wrong->try_pop<int64_t>().code() == ERR_PARSE, "a read of the wrong size");
  Check(client->try_call("").code() == ERR_FAILED, "an empty name");

  // The client notices the loss in its own time, so the wait must come before the call that
  // expects ERR_NOT_CONNECTED.
  server->reset();
  Check(testsupport::WaitFor([&] { return !client->connected(); }, 10000), "disconnected");
  Check(client->try_call("add").code() == ERR_NOT_CONNECTED, "not connected");

  if (failures != 0) return 1;
  std::printf("cpp_noexcept_test: all checks passed\n");
  return 0;
}
