// A client channel of the rpcwire command, and calls on it that never outlast a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli.h"
#include "rpcwire.h"
#include "tls_probe.h"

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
  // Makes the channel (it connects in the background), a TLS one with `tls` (whose material the
  // library reads from the settings file: see ClientTlsSettings). Throws Failure.
  explicit Session(const Address& peer, const TlsMaterial* tls = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CNetSocket* channel() const { return channel_; }
  const Address& peer() const { return peer_; }
  std::string PeerText() const;

  // Waits until the channel is connected; throws Failure(kExitUnreachable) at the deadline, or
  // as soon as the port refuses connections or a TLS handshake of the command's own fails, with
  // the reason.
  void Connect(Clock::time_point deadline);

  // Calls `name` with `params` and waits for the result, at most until the deadline. Returns the
  // call's result; with 0, `reply` holds the reply's parameters. Throws Failure: kExitUsage for a
  // bad name or parameters, kExitUnreachable when the deadline passes or the connection is lost.
  int Call(const std::string& name, const std::vector<std::string>& params,
           Clock::time_point deadline, std::vector<std::string>* reply);

 private:
  // Why a TLS channel's connection failed, in words ("" when a handshake of our own succeeds).
  std::string TlsProblem(Clock::time_point deadline) const;

  Address peer_;
  const TlsMaterial* tls_ = nullptr;
  CNetSocket* channel_ = nullptr;
};

// The TLS material of the command line in a settings file of its own (section [tls]) that the
// library reads for the channels of this run, named by KVSTORE_FILE; removed with the object.
class ClientTlsSettings {
 public:
  // Throws Failure(kExitFile) when the file cannot be written.
  explicit ClientTlsSettings(const TlsMaterial& m);
  ~ClientTlsSettings();
  ClientTlsSettings(const ClientTlsSettings&) = delete;
  ClientTlsSettings& operator=(const ClientTlsSettings&) = delete;

 private:
  std::string dir_, file_;
};

}  // namespace rpcwire_cli
