// Connecting with a bounded wait, and calls bounded by a watchdog thread.
#include "session.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "kvstore.h"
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
// A TLS channel that is not connected this long after it was made has most likely been refused
// (a handshake on this host takes a few ms); the command's own handshake then says why.
constexpr int kTlsProbeAfterMs = 300;
// The library's handshake bound: a peer that has not answered by then will not.
constexpr int kTlsProbeMs = 2000;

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

Session::Session(const Address& peer, const TlsMaterial* tls) : peer_(peer), tls_(tls) {
  // -1: no resends. The command waits for one answer and gives up at its own deadline.
  const std::string address = (tls != nullptr ? "tls:" : "") + peer.ip;
  channel_ = create_rpcwire(address.c_str(), peer.port, 1, -1);
  if (channel_ == nullptr && tls != nullptr) {
    const std::string why = TlsMaterialProblem(*tls, false);
    throw Failure{kExitFile,
                  "cannot make a TLS channel to " + PeerText() + (why.empty() ? "" : ": " + why)};
  }
  if (channel_ == nullptr) throw Failure{kExitUsage, "cannot make a channel to " + PeerText()};
}

std::string Session::TlsProblem(Clock::time_point deadline) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const int bound = static_cast<int>(left < kTlsProbeMs ? (left > 100 ? left : 100) : kTlsProbeMs);
  return TlsHandshakeProblem(peer_, *tls_, bound);
}

ClientTlsSettings::ClientTlsSettings(const TlsMaterial& m) {
  dir_ = MakeTempDir();
  if (dir_.empty()) throw Failure{kExitFile, "cannot make a temporary directory"};
  file_ = JoinPath(dir_, "rpcwire.ini");
  bool ok = files_writes(file_.c_str(), "; the TLS material of one run of `rpcwire call`\n") == 0;
  const std::pair<const char*, const std::string*> entries[] = {
      {"ca", &m.ca}, {"cert", &m.cert}, {"key", &m.key}, {"name", &m.name}};
  for (const auto& e : entries) {
    if (!e.second->empty())
      ok = ok && modify_cfg(file_.c_str(), "tls", e.first, e.second->c_str()) == 0;
  }
  if (!ok) {
    std::remove(file_.c_str());
    RemoveDir(dir_);
    throw Failure{kExitFile, "cannot write '" + file_ + "'"};
  }
  if (!SetEnvVar("KVSTORE_FILE", file_.c_str()))
    throw Failure{kExitUsage, "cannot set KVSTORE_FILE"};
}

ClientTlsSettings::~ClientTlsSettings() {
  std::remove(file_.c_str());
  RemoveDir(dir_);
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
  bool tls_probed = false;
  while (!rpcwire_is_connected(channel_)) {
    if (tls_ != nullptr && probed && !tls_probed &&
        Clock::now() - start >= std::chrono::milliseconds(kTlsProbeAfterMs)) {
      tls_probed = true;
      const std::string why = TlsProblem(deadline);
      if (!why.empty()) {
        throw Failure{kExitUnreachable, "TLS handshake with " + PeerText() + " failed: " + why};
      }
      continue;
    }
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
    std::string why;
    if (tls_ != nullptr) {
      // A listener that refuses our certificate does so just after our side of the handshake,
      // which may have looked complete long enough for the call to be sent.
      const std::string problem = TlsProblem(deadline);
      if (!problem.empty()) {
        throw Failure{kExitUnreachable, "TLS handshake with " + PeerText() + " failed: " + problem};
      }
    } else {
      why =
          " (if it is a TLS proxy, which closes plain peers at once, call tls:" + PeerText() + ")";
    }
    throw Failure{kExitUnreachable, "connection to " + PeerText() + " lost during '" + name +
                                        "': " + DescribeResult(result) + why};
  }
  if (result == 0 && reply != nullptr) PopAll(rec, reply);
  free_rpcwire(rec);
  return result;
}

}  // namespace rpcwire_cli
