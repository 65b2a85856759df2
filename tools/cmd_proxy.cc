// `rpcwire proxy`: runs the proxy service in the foreground and reports its peers as they change.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "demo_functions.h"
#include "os.h"
#include "rpcwire_proxy.h"

namespace rpcwire_cli {
namespace {
constexpr int kPeerPollMs = 200;
constexpr uint16_t kNeverResend = 65535;

const char* const kHelp =
    "Usage: rpcwire proxy [--config FILE] [--log FILE] [--level N] [--register-echo]\n"
    "                     [--register-add] [--register-time] [--register-peers]\n"
    "\n"
    "Runs the proxy service until Ctrl-C or SIGTERM: it accepts peers on its TCP port, answers\n"
    "discovery probes on UDP port 30001 (one proxy per host) and serves the built-in functions\n"
    "regist_message, unregist_message, send_messages and get_err_descs. It prints its address\n"
    "and every peer that connects or leaves.\n"
    "\n"
    "Settings are section [proxy] of the settings file: port (default 9999), desc (\"Local\"),\n"
    "ip (\"0.0.0.0\", all interfaces), timeout (-1, no resends) and deliver_wait (3000: how\n"
    "long, in ms, a message bridged to a subscriber waits for its answer). The file is the one\n"
    "named by --config, else by the environment variable KVSTORE_FILE, else rpcwire.ini in\n"
    "$XDG_CONFIG_HOME/rpcwire or ~/.config/rpcwire (%APPDATA%\\rpcwire on Windows). Example:\n"
    "  [proxy]\n"
    "  ip = 127.0.0.1\n"
    "  port = 9999\n"
    "  desc = My proxy\n"
    "\n"
    "Options:\n"
    "  --config FILE      settings file (sets KVSTORE_FILE)\n"
    "  --log FILE         append the proxy's traces to FILE instead of standard error\n"
    "                     (sets JOURNAL_FILE)\n"
    "  --level N          keep traces of level N and below: 1 errors, 2 warnings,\n"
    "                     5 progress, 6 everything (sets JOURNAL_LEVEL; default 2 unless set)\n"
    "  --register-echo    serve \"echo\": answers with the parameters it was given\n"
    "  --register-add     serve \"add\": two 4-byte integers in, their sum out\n"
    "  --register-time    serve \"time\": the proxy's UTC time as text\n"
    "  --register-peers   serve \"peers\": one \"IP:PORT\" text per connected peer\n"
    "  --help             show this help\n"
    "\n";

std::string PeerText(const PeerAddr& peer) {
  char ip[sizeof peer.ip + 1] = {};
  for (size_t i = 0; i < sizeof peer.ip; ++i) ip[i] = peer.ip[i];
  return std::string(ip) + ":" + std::to_string(peer.port);
}

std::set<std::string> ConnectedPeers() {
  std::vector<PeerAddr> peers(static_cast<size_t>(get_connected_list(nullptr, 0)) + 8);
  const int n = get_connected_list(peers.data(), static_cast<int>(peers.size()));
  std::set<std::string> result;
  for (int i = 0; i < n; ++i) result.insert(PeerText(peers[static_cast<size_t>(i)]));
  return result;
}

void SetEnvOption(const Args& args, const char* option, const char* variable) {
  if (!args.Has(option)) return;
  if (!SetEnvVar(variable, args.Get(option).c_str())) {
    throw Failure{kExitUsage, std::string("cannot set ") + variable};
  }
}
}  // namespace

int RunProxy(int argc, char** argv) {
  const Args args(argc, argv, {"config", "log", "level"},
                  {"register-echo", "register-add", "register-time", "register-peers"});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    std::fputs(kExitStatusHelp, stdout);
    return kExitOk;
  }
  if (!args.positional().empty()) {
    throw Failure{kExitUsage, "proxy takes no argument '" + args.positional()[0] + "'"};
  }
  args.GetInt("level", 0, 0, 6);  // checked here, handed over as text
  // The libraries read these when the proxy starts, so they must be in place before.
  SetEnvOption(args, "config", "KVSTORE_FILE");
  SetEnvOption(args, "log", "JOURNAL_FILE");
  SetEnvOption(args, "level", "JOURNAL_LEVEL");
  // Every frame traced to the terminal would drown the peer lines; warnings and errors suffice.
  const char* level = std::getenv("JOURNAL_LEVEL");
  if (level == nullptr || level[0] == '\0') SetEnvVar("JOURNAL_LEVEL", "2");
  InstallStopHandler();

  if (proxy_init() != 0) {
    return Fail(kExitProxyStart,
                "the proxy could not start: UDP port 30001 in use (another proxy on this host?) "
                "or unusable settings (see the traces)");
  }
  struct Function {
    const char* option;
    const char* name;
    proxy_handler_fn handler;
  };
  const Function functions[] = {{"register-echo", "echo", EchoFunction},
                                {"register-add", "add", AddFunction},
                                {"register-time", "time", TimeFunction},
                                {"register-peers", "peers", PeersFunction}};
  std::string registered;
  for (const auto& f : functions) {
    if (!args.Has(f.option)) continue;
    const int r = proxy_regist_fun(f.name, f.handler);
    if (r != 0) {
      proxy_deinit();
      return Fail(kExitProxyStart,
                  std::string("cannot register ") + f.name + ": " + DescribeResult(r));
    }
    registered += registered.empty() ? f.name : std::string(", ") + f.name;
  }

  ProxyInfo info{};
  proxy_get_info(&info);
  info.desc[sizeof info.desc - 1] = '\0';
  info.ip[sizeof info.ip - 1] = '\0';
  const std::string resend =
      info.timeout == kNeverResend ? "never" : "every " + std::to_string(info.timeout) + " ms";
  std::printf("proxy started on %s:%u \"%s\" (resend %s)\n", info.ip, info.port, info.desc,
              resend.c_str());
  std::printf("functions: regist_message, unregist_message, send_messages, get_err_descs%s%s\n",
              registered.empty() ? "" : ", ", registered.c_str());
  std::printf("stop with Ctrl-C\n");
  std::fflush(stdout);

  std::set<std::string> known;
  while (!StopRequested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeerPollMs));
    const std::set<std::string> now = ConnectedPeers();
    for (const auto& peer : now) {
      if (known.count(peer) == 0)
        std::printf("peer connected: %s (%zu connected)\n", peer.c_str(), now.size());
    }
    for (const auto& peer : known) {
      if (now.count(peer) == 0)
        std::printf("peer left: %s (%zu connected)\n", peer.c_str(), now.size());
    }
    std::fflush(stdout);
    known = now;
  }
  std::printf("stopping the proxy\n");
  std::fflush(stdout);
  proxy_deinit();
  std::printf("proxy stopped\n");
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace rpcwire_cli
