// `rpcwire subscribe`: receives the proxy's bridged messages until Ctrl-C, a count or a timeout.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli.h"
#include "os.h"
#include "session.h"

namespace rpcwire_cli {
namespace {
constexpr long long kSetupMs = 5000;        // connecting and subscribing
constexpr long long kUnsubscribeMs = 2000;  // leaving politely must not hold up the exit
constexpr long long kMaxTimeoutMs = 24LL * 3600 * 1000;
constexpr int kPollMs = 100;

const char* const kHelp =
    "Usage: rpcwire subscribe HOST:PORT [--count N] [--timeout MS]\n"
    "\n"
    "Subscribes to the message bridge of the proxy at HOST:PORT and prints every message as\n"
    "  message: <text> <value>\n"
    "until Ctrl-C, N messages (--count) or MS milliseconds (--timeout). Unsubscribes before it\n"
    "leaves. With --count, a timeout before N messages arrived is exit status 3.\n"
    "\n"
    "Options:\n"
    "  --count N      stop after N messages\n"
    "  --timeout MS   stop after MS milliseconds\n"
    "  --help         show this help\n"
    "\n";

// Shared by the main thread and the channel's process callback, which runs on a pool thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  long long received = 0;  // guarded by mutex
};

// Answers the proxy's "send_messages" calls: text with its NUL, a 4-byte value; replies 0.
int OnCall(CNetFun* rec, const char* name, void* user_data) {
  if (std::strcmp(name, "send_messages") != 0) return ERR_UNSUPPORTED;
  Inbox* inbox = static_cast<Inbox*>(user_data);
  // One byte more than the bridge's 256, so a text that fills them all is still terminated.
  char text[257] = {};
  unsigned char value[4] = {};
  if (rpcwire_pop_param(rec, text, 256, value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) !=
      0) {
    return ERR_FAILED;
  }
  {
    std::lock_guard<std::mutex> guard(inbox->mutex);
    std::printf("message: %s %d\n", text, static_cast<int>(DecodeI32(value)));
    std::fflush(stdout);
    ++inbox->received;
  }
  inbox->arrived.notify_all();
  const std::string answer = EncodeI32(0);
  rpcwire_push_param(rec, answer.data(), 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                     0);
  return 0;
}

// Checks the proxy's one-integer answer to regist_message/unregist_message.
int Answer(const std::vector<std::string>& reply) {
  return reply.size() == 1 && reply[0].size() == 4 ? DecodeI32(reply[0].data()) : ERR_PARSE;
}
}  // namespace

int RunSubscribe(int argc, char** argv) {
  const Args args(argc, argv, {"count", "timeout"}, {});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    std::fputs(kExitStatusPointer, stdout);
    return kExitOk;
  }
  const auto& pos = args.positional();
  if (pos.size() != 1) throw Failure{kExitUsage, "subscribe needs HOST:PORT (see --help)"};
  const Address peer = ParseAddress(pos[0]);
  const long long count = args.GetInt("count", 0, 1, 1LL << 40);
  const long long timeout = args.GetInt("timeout", 0, 1, kMaxTimeoutMs);
  InstallStopHandler();

  Inbox inbox;
  Session session(peer);
  // Before connecting, so no message can come while nobody answers.
  regist_rpcwire_fun(session.channel(), OnCall, &inbox);
  const auto end = timeout > 0 ? DeadlineIn(timeout) : Clock::time_point::max();
  const auto setup = DeadlineIn(timeout > 0 && timeout < kSetupMs ? timeout : kSetupMs);
  session.Connect(setup);
  std::vector<std::string> reply;
  int r = session.Call("regist_message", {}, setup, &reply);
  if (r == 0) r = Answer(reply);
  if (r < 0) throw Failure{kExitFailed, "the proxy refused the subscription: " + DescribeResult(r)};
  std::printf("subscribed to %s; waiting for messages\n", session.PeerText().c_str());
  std::fflush(stdout);

  int status = kExitOk;
  {
    std::unique_lock<std::mutex> guard(inbox.mutex);
    // Bounded by the stop flag, the timeout and the connection; each turn at most kPollMs.
    while (!(count > 0 && inbox.received >= count)) {
      if (StopRequested()) break;
      if (Clock::now() >= end) {
        if (count > 0)
          status = Fail(kExitUnreachable, "timed out after " + std::to_string(inbox.received) +
                                              " of " + std::to_string(count) + " messages");
        break;
      }
      if (!rpcwire_is_connected(session.channel())) {
        status = Fail(kExitUnreachable, "connection to " + session.PeerText() + " lost");
        break;
      }
      inbox.arrived.wait_for(guard, std::chrono::milliseconds(kPollMs));
    }
  }
  try {
    session.Call("unregist_message", {}, DeadlineIn(kUnsubscribeMs), &reply);
  } catch (const Failure& f) {
    if (status == kExitOk) std::fprintf(stderr, "rpcwire: unsubscribing: %s\n", f.message.c_str());
  }
  return status;
}

}  // namespace rpcwire_cli
