// Connecting with a bounded wait, and calls bounded by a watchdog thread.
#include "session.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os.h"
#include "params.h"

namespace rpcwire_cli {
namespace {
constexpr int kMaxNameLength = 31;
constexpr int kConnectPollMs = 10;
// A peer that is up is connected to long before this; only then is the port itself tried, so a
// closed port is told at once instead of at the deadline.
constexpr int kProbeAfterMs = 100;
constexpr int kProbeMs = 1000;

// The watchdog's side of one call: rpc_wire_run waits without limit while the channel stays
// connected, so a second thread releases the record at the deadline, which wakes it.
struct Watch {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;   // guarded by mutex: the call returned; the record is the caller's again
  bool fired = false;  // guarded by mutex: the watchdog released the record; never touch it
};
}  // namespace

void CheckFunctionName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) {
    throw Failure{kExitUsage, "function name '" + name + "' must have 1 to 31 characters"};
  }
}

Clock::time_point DeadlineIn(long long ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

Session::Session(const Address& peer) : peer_(peer) {
  // -1: no resends. The command waits for one answer and gives up at its own deadline.
  channel_ = create_rpcwire(peer.ip.c_str(), peer.port, 1, -1);
  if (channel_ == nullptr) throw Failure{kExitUsage, "cannot make a channel to " + PeerText()};
}

Session::~Session() {
  release_rpcwire(channel_);
}

std::string Session::PeerText() const {
  return peer_.ip + ":" + std::to_string(peer_.port);
}

void Session::Connect(Clock::time_point deadline) {
  const auto start = Clock::now();
  bool probed = false;
  while (!rpcwire_is_connected(channel_)) {
    if (!probed && Clock::now() - start >= std::chrono::milliseconds(kProbeAfterMs)) {
      probed = true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      std::string error;
      const ConnectOutcome o =
          TryConnect(peer_.ip, peer_.port,
                     static_cast<int>(left < kProbeMs ? (left > 0 ? left : 0) : kProbeMs), &error);
      if (o == ConnectOutcome::kRefused) {
        throw Failure{kExitUnreachable, "cannot connect to " + PeerText() +
                                            ": connection refused (nothing listens "
                                            "there)"};
      }
      if (o == ConnectOutcome::kFailed) {
        throw Failure{kExitUnreachable, "cannot connect to " + PeerText() + ": " + error};
      }
      continue;
    }
    if (Clock::now() >= deadline || StopRequested()) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      throw Failure{kExitUnreachable, "cannot connect to " + PeerText() + " (gave up after " +
                                          std::to_string(waited) + " ms)"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectPollMs));
  }
}

int Session::Call(const std::string& name, const std::vector<std::string>& params,
                  Clock::time_point deadline, std::vector<std::string>* reply) {
  CheckFunctionName(name);
  CNetFun* rec = malloc_rpcwire(channel_, name.c_str());
  if (rec == nullptr) throw Failure{kExitUnreachable, "connection to " + PeerText() + " lost"};
  size_t failed = 0;
  const int pushed = PushAll(rec, params, &failed);
  if (pushed != 0) {
    free_rpcwire(rec);
    throw Failure{kExitUsage, "parameter " + std::to_string(failed) + " cannot be sent: " +
                                  DescribeResult(pushed) + " (too many or too large?)"};
  }

  Watch watch;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(watch.mutex);
    if (!watch.done_changed.wait_until(guard, deadline, [&] { return watch.done; })) {
      watch.fired = true;
      free_rpcwire(rec);
    }
  });
  const int result = rpc_wire_run(rec);
  bool fired;
  {
    std::lock_guard<std::mutex> guard(watch.mutex);
    watch.done = true;
    fired = watch.fired;
  }
  watch.done_changed.notify_all();
  watchdog.join();
  if (fired) {
    throw Failure{kExitUnreachable,
                  "no reply from " + PeerText() + " to '" + name + "' in time (see --timeout)"};
  }
  if (result == ERR_NOT_CONNECTED || result == ERR_SEND) {
    free_rpcwire(rec);
    throw Failure{kExitUnreachable, "connection to " + PeerText() + " lost during '" + name +
                                        "': " + DescribeResult(result)};
  }
  if (result == 0 && reply != nullptr) PopAll(rec, reply);
  free_rpcwire(rec);
  return result;
}

}  // namespace rpcwire_cli
