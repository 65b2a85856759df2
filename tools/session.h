// A client channel of the rpcwire command, and calls on it that never outlast a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli.h"
#include "rpcwire.h"

namespace rpcwire_cli {

// A function name the protocol can carry (1 to 31 characters), else a usage failure: checked
// before connecting, so a name that can never be sent is told at once.
void CheckFunctionName(const std::string& name);

using Clock = std::chrono::steady_clock;

// The deadline `ms` milliseconds from now.
Clock::time_point DeadlineIn(long long ms);

// One client channel to a peer, released with the object. Used by one thread, apart from the
// channel's own process callback.
class Session {
 public:
  // Makes the channel (it connects in the background). Throws Failure.
  explicit Session(const Address& peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CNetSocket* channel() const { return channel_; }
  const Address& peer() const { return peer_; }
  std::string PeerText() const;

  // Waits until the channel is connected; throws Failure(kExitUnreachable) at the deadline.
  void Connect(Clock::time_point deadline);

  // Calls `name` with `params` and waits for the result, at most until the deadline. Returns the
  // call's result; with 0, `reply` holds the reply's parameters. Throws Failure: kExitUsage for a
  // bad name or parameters, kExitUnreachable when the deadline passes or the connection is lost.
  int Call(const std::string& name, const std::vector<std::string>& params,
           Clock::time_point deadline, std::vector<std::string>* reply);

 private:
  Address peer_;
  CNetSocket* channel_ = nullptr;
};

}  // namespace rpcwire_cli
