// `rpcwire proxy`: runs the proxy service in the foreground and reports its peers as they change.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "demo_functions.h"
#include "kvstore.h"
#include "os.h"
#include "proxy/allow_list.h"
#include "proxy/setting_rules.h"
#include "proxy_settings.h"
#include "rpcwire_proxy.h"
#include "tls_probe.h"

namespace rpcwire_cli {
namespace {
constexpr int kPeerPollMs = 200;
// The value -1 of the timeout setting as it appears in an unsigned 16-bit field.
constexpr uint16_t kNeverResend = 65535;
// The proxy thread makes its listener in its first turn; a listener that is not up after this
// will not come up by waiting.
constexpr int kListenerBoundMs = 2000;
// Together with kListenerBoundMs this gives 2000 / 20 = 100 tries at most.
constexpr int kListenerPollMs = 20;
constexpr size_t kMaxDesc = 31;

const char* const kHelp =
    "Usage: rpcwire proxy [--listen IP:PORT] [--desc TEXT] [--config FILE] [--log FILE]\n"
    "                     [--level N] [--allow LIST] [--register-echo] [--register-add]\n"
    "                     [--register-time]\n"
    "                     [--register-peers]\n"
    "                     [--tls-cert FILE --tls-key FILE [--tls-ca FILE]\n"
    "                     [--tls-client none|optional|required]]\n"
    "\n"
    "Runs the proxy service until Ctrl-C or SIGTERM: it accepts peers on its TCP port, answers\n"
    "discovery probes on UDP port 30001 (one proxy per host) and serves the built-in functions\n"
    "regist_message, unregist_message, send_messages and get_err_descs. It prints its address\n"
    "and every peer that connects or leaves.\n"
    "\n"
    "Settings are section [proxy] of the settings file: port (default 9999), desc (\"Local\"),\n"
    "ip (\"0.0.0.0\", all interfaces), timeout (-1, no resends), allow (empty: every address\n"
    "may connect) and deliver_wait (3000: how long, in ms, a message bridged to a subscriber\n"
    "waits for its answer). The file is the one named by --config, else by the environment\n"
    "variable KVSTORE_FILE, else rpcwire.ini in $XDG_CONFIG_HOME/rpcwire or ~/.config/rpcwire\n"
    "(%APPDATA%\\rpcwire on Windows). A named file that cannot be read is refused; each value\n"
    "that cannot be used is reported with the value used instead. The command never writes the\n"
    "file. Example:\n"
    "  [proxy]\n"
    "  ip = 127.0.0.1\n"
    "  port = 9999\n"
    "  desc = My proxy\n"
    "  allow = 127.0.0.1, 10.1.0.0/16\n"
    "\n"
    "allow lists the IPv4 addresses and CIDR networks that may connect and get discovery\n"
    "answers; any other peer is closed as it connects, like an address cut off by\n"
    "proxy_disconnect. An entry that is not an address or a network stops the command\n"
    "(exit 5, naming the entry); it is never taken to mean everyone.\n"
    "\n"
    "TLS: with tls = on (settings tls_cert, tls_key, tls_ca, tls_client, or the --tls-*\n"
    "options) the proxy accepts TLS peers only and closes a plain one at once. tls_client says\n"
    "whether peers must show a certificate of the CA in tls_ca: none (default), optional or\n"
    "required. Material that is missing or cannot be used (a missing file, a key that does not\n"
    "match its certificate or that others can read, an expired certificate, an empty CA\n"
    "bundle, optional or required without tls_ca) stops the command with exit 5, naming it;\n"
    "the proxy never starts in the clear instead. scripts/make-test-ca.sh makes test material.\n"
    "\n"
    "Options:\n"
    "  --listen IP:PORT   accept peers on IP:PORT (127.0.0.1 for this host only, 0.0.0.0 for\n"
    "                     every interface) instead of the settings' ip and port, for this run\n"
    "                     only: the settings file is not changed\n"
    "  --desc TEXT        describe the proxy to discovery as TEXT (at most 31 characters)\n"
    "                     instead of the settings' desc, for this run only\n"
    "  --config FILE      the settings file to read\n"
    "  --log FILE         append the proxy's traces to FILE instead of standard error\n"
    "                     (sets JOURNAL_FILE); its directory must exist\n"
    "  --level N          keep traces of level N and below: 1 errors, 2 warnings,\n"
    "                     5 progress, 6 everything (sets JOURNAL_LEVEL; default 2 unless set)\n"
    "  --allow LIST       admit only these addresses and networks for this run, instead of\n"
    "                     the setting allow (not written back; sets RPCWIRE_PROXY_ALLOW)\n"
    "  --register-echo    serve \"echo\": answers with the parameters it was given\n"
    "  --register-add     serve \"add\": two 4-byte integers in, their sum out\n"
    "  --register-time    serve \"time\": the proxy's UTC time as text\n"
    "  --register-peers   serve \"peers\": one \"IP:PORT\" text per connected peer\n"
    "  --tls-cert FILE    accept TLS only, showing this certificate (PEM), for this run\n"
    "  --tls-key FILE     the certificate's private key (PEM, mode 0600)\n"
    "  --tls-ca FILE      the CA bundle client certificates must chain to\n"
    "  --tls-client MODE  ask peers for a certificate: none, optional or required\n"
    "  --help             show this help\n"
    "\n"
    "Example (this host only): rpcwire proxy --listen 127.0.0.1:9999 --register-echo\n"
    "Over TLS:   rpcwire proxy --listen 127.0.0.1:9999 --register-echo \\\n"
    "              --tls-cert certs/server.pem --tls-key certs/server.key\n"
    "\n";

std::string PeerText(const PeerAddr& peer) {
  char ip[sizeof peer.ip + 1] = {};
  for (size_t i = 0; i < sizeof peer.ip; ++i) ip[i] = peer.ip[i];
  return std::string(ip) + ":" + std::to_string(peer.port);
}

// Asks for the count first, with no buffer, and then for the list itself. The 8 extra places leave
// room for peers that connect between the two calls. The set puts the texts in sorted order and
// lets RunProxy look up a peer of one snapshot in another.
std::set<std::string> ConnectedPeers() {
  std::vector<PeerAddr> peers(static_cast<size_t>(get_connected_list(nullptr, 0)) + 8);
  const int n = get_connected_list(peers.data(), static_cast<int>(peers.size()));
  std::set<std::string> result;
  for (int i = 0; i < n; ++i) result.insert(PeerText(peers[static_cast<size_t>(i)]));
  return result;
}

// The allow list the proxy will start with, checked before it starts with the library's own
// parser, from the place the library takes it (--allow or the override variable, else the
// setting). A wrong entry stops the command here, so the operator reads its name instead of a
// proxy that admits less than meant.
std::string CheckAllowList(const std::string& setting, bool from_option) {
  const char* env = std::getenv(rpcwire::proxy::kAllowEnv);
  std::string text = setting;
  std::string source = "setting allow";
  // A variable that is set but empty counts as not set, and the setting's list stays in force.
  if (env != nullptr && env[0] != '\0') {
    text = env;
    // `from_option` only picks the name shown in the error. The text comes from the variable in
    // both cases, because RunProxy has already stored --allow there.
    source = from_option ? "--allow" : rpcwire::proxy::kAllowEnv;
  }
  const auto list = rpcwire::proxy::AllowList::Parse(text.c_str());
  // One bad entry is enough to refuse the whole list; the first one is named, and the operator
  // meets the next on the following run.
  if (!list.rejected().empty()) {
    const auto& r = list.rejected().front();
    throw Failure{kExitProxyStart, source + ": entry '" + r.entry +
                                       "' is not an IPv4 address or network: " + r.reason};
  }
  // The result serves only the line that RunProxy prints. An empty text means no restriction and
  // is shown as "every address"; the proxy takes its own list from the variable or the settings
  // file.
  return list.restricts() ? text : "";
}

// Failing here stops the start. Going on would run the proxy with a value other than the one the
// user gave, since these variables are how the options reach the library.
void SetEnv(const char* variable, const std::string& value) {
  if (!SetEnvVar(variable, value.c_str())) {
    throw Failure{kExitUsage, std::string("cannot set ") + variable};
  }
}

// A log file that cannot be opened would lose every trace without a word.
void CheckLogFile(const std::string& path) {
  // Append mode creates a missing file but leaves the traces of earlier runs in place, which a
  // write mode would erase.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    throw Failure{kExitFile, "cannot write the log file '" + path + "': " + std::strerror(errno)};
  }
  std::fclose(f);
}

// Gives the two common causes a plain wording and falls back to the socket's own error text for
// every other outcome.
std::string CannotListen(const std::string& address, BindOutcome outcome,
                         const std::string& error) {
  const std::string head = "cannot listen on " + address + ": ";
  switch (outcome) {
    case BindOutcome::kInUse:
      return head + "the port is in use (another program listens there)";
    case BindOutcome::kNotLocal:
      return head + "the address is not available (it is no address of this host)";
    default:
      return head + error;
  }
}

// Shared by the check before the start and the one after a failed proxy_init, so the user reads
// the same explanation whichever of them finds the port taken.
std::string DiscoveryTaken() {
  return "UDP port 30001 (discovery) is in use: another proxy runs on this host, and only one "
         "fits";
}

// The checked settings and the command line's overrides, in a file of their own that the
// library reads and that goes away with the run, so the user's file is never written.
class RunSettings {
 public:
  explicit RunSettings(const ProxySettings& settings) {
    dir_ = MakeTempDir();
    if (dir_.empty()) throw Failure{kExitFile, "cannot make a temporary directory"};
    file_ = JoinPath(dir_, "rpcwire.ini");
    WriteProxySettings(file_, settings);
  }
  ~RunSettings() {
    // The file goes first, so that the directory is empty by the time it is removed.
    std::remove(file_.c_str());
    RemoveDir(dir_);
  }
  // A copy would hold the same paths, and the first of the two to be destroyed would delete the
  // file the other still stands for.
  RunSettings(const RunSettings&) = delete;
  RunSettings& operator=(const RunSettings&) = delete;
  const std::string& file() const { return file_; }

 private:
  std::string dir_, file_;
};

// Polls until something listens on the address; the port was free just before the start, so
// that something is the proxy's listener.
// The TLS options over the settings, and the material checked as the library will check it at
// its start, so that what is wrong is told here in words. Throws Failure(kExitProxyStart).
void TakeTlsOptions(const Args& args, ProxySettings* s) {
  // Either option alone turns TLS on, and the other half then comes from the settings. With
  // tls_key in the file, --tls-cert by itself is enough to replace the certificate.
  if (args.Has("tls-cert") || args.Has("tls-key")) s->tls = true;
  if (args.Has("tls-cert")) s->tls_cert = args.Get("tls-cert");
  if (args.Has("tls-key")) s->tls_key = args.Get("tls-key");
  if (args.Has("tls-ca")) s->tls_ca = args.Get("tls-ca");
  if (args.Has("tls-client")) {
    const std::string mode = args.Get("tls-client");
    // A mode's position in this list is the number stored in tls_client, so "required" becomes 2.
    // RunProxy prints the mode from a list in the same order, and the two must stay in step.
    const char* const modes[] = {"none", "optional", "required"};
    int found = -1;
    for (int i = 0; i < 3; ++i)
      if (mode == modes[i]) found = i;
    if (found < 0) {
      throw Failure{kExitUsage,
                    "--tls-client takes none, optional or required, not '" + mode + "'"};
    }
    s->tls_client = found;
  }
  // Tested after the switches above have been applied, so TLS turned on by the settings file
  // satisfies it just as the options do.
  if (!s->tls && (args.Has("tls-ca") || args.Has("tls-client"))) {
    throw Failure{kExitUsage,
                  "--tls-ca and --tls-client need TLS on (--tls-cert and --tls-key, "
                  "or tls = on in the settings)"};
  }
  // With TLS off the certificate files are not looked at. Anything noted in tls_ignored is only a
  // warning, and the start goes on in plain TCP.
  if (!s->tls) {
    if (!s->tls_ignored.empty())
      std::fprintf(stderr, "rpcwire: warning: %s\n", s->tls_ignored.c_str());
    return;
  }
  // The check has two stages. The first looks at the combination of settings, in the form the
  // proxy's own rules take. Only if that finds nothing wrong is the material itself examined, so
  // the user hears of a missing setting before a problem in a file.
  rpcwire::proxy::SettingValues v;
  v.tls = true;
  v.tls_cert = s->tls_cert;
  v.tls_key = s->tls_key;
  v.tls_ca = s->tls_ca;
  v.tls_client = s->tls_client;
  v.tls_unusable = s->tls_unusable;
  std::string why = rpcwire::proxy::TlsSettingsProblem(v);
  if (why.empty()) {
    TlsMaterial m;
    m.cert = s->tls_cert;
    m.key = s->tls_key;
    m.ca = s->tls_ca;
    m.verify_client = s->tls_client;
    why = TlsMaterialProblem(m, true);
  }
  // An empty `why` means both stages passed; otherwise it holds the reason in words and the start
  // ends here.
  if (!why.empty()) throw Failure{kExitProxyStart, "TLS cannot be used: " + why};
}

// Learns the state by trying to bind the address itself: kInUse means a listener holds it, and any
// other outcome counts as not up yet. The loop adds up only its sleeps, so the time spent on the
// bind attempts comes on top of the bound.
bool ListenerUp(const std::string& ip, uint16_t port) {
  for (int waited = 0; waited < kListenerBoundMs; waited += kListenerPollMs) {
    std::string error;
    if (TryBindTcp(ip, port, &error) == BindOutcome::kInUse) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kListenerPollMs));
  }
  return false;
}
}  // namespace

// Runs in three stages. First the settings file and the options are merged and everything that can
// be checked beforehand is checked. Then the merged settings are handed over through a temporary
// file and environment variables, and the proxy is started and given its functions. Last, the
// peers are polled until a stop is requested. Failures before the start need no cleanup of the
// proxy; once proxy_init has succeeded, each way out has to go through proxy_deinit.
int RunProxy(int argc, char** argv) {
  const Args args(argc, argv,
                  {"listen", "desc", "config", "log", "level", "allow", "tls-cert", "tls-key",
                   "tls-ca", "tls-client"},
                  {"register-echo", "register-add", "register-time", "register-peers"});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    std::fputs(kExitStatusPointer, stdout);
    return kExitOk;
  }
  if (!args.positional().empty()) {
    throw Failure{kExitUsage, "proxy takes no argument '" + args.positional()[0] + "'"};
  }
  args.GetInt("level", 0, 1, 6);  // checked here, handed over as text
  Address listen;
  // Parsed before the settings file is read, so a malformed address is reported first, and applied
  // only after the file has been loaded.
  if (args.Has("listen")) listen = ParseAddress(args.Get("listen"));
  if (args.Has("desc") && args.Get("desc").size() > kMaxDesc) {
    throw Failure{kExitUsage, "--desc takes at most 31 characters"};
  }
  if (args.Has("log")) CheckLogFile(args.Get("log"));

  // Filled by SettingsPath and passed to ReadProxySettings, because a file the user named is
  // refused if unreadable, while the default one may be absent.
  bool named = false;
  const std::string settings_path = SettingsPath(args.Get("config"), &named);
  ProxySettings settings = ReadProxySettings(settings_path, named);
  for (const auto& w : settings.warnings) std::fprintf(stderr, "rpcwire: warning: %s\n", w.c_str());
  // The overrides go into `settings` before the checks that follow, so the port test, the trial
  // binds and the temporary file all work on the values that will really be used.
  if (args.Has("listen")) {
    settings.ip = listen.ip;
    settings.port = listen.port;
  }
  if (args.Has("desc")) settings.desc = args.Get("desc");
  TakeTlsOptions(args, &settings);
  if (settings.port == 0) {
    // The library would take the port as 0 and not start, without a word.
    throw Failure{kExitProxyStart, "settings file '" + settings_path +
                                       "': the proxy does not start on port 0 (give the setting "
                                       "port a number from 1 to 65535, or --listen)"};
  }
  if (args.Has("allow") && args.Get("allow").find_first_not_of(" \t") == std::string::npos) {
    // An empty override would be ignored, silently keeping the setting's list.
    throw Failure{kExitUsage, "--allow needs at least one address or network"};
  }
  // Must come before CheckAllowList, which looks at the variable and not at the option. In the
  // other order it would check the setting's list while the proxy used the one from the command
  // line.
  if (args.Has("allow")) SetEnv(rpcwire::proxy::kAllowEnv, args.Get("allow"));
  const std::string allow = CheckAllowList(settings.allow, args.Has("allow"));
  const std::string address = settings.ip + ":" + std::to_string(settings.port);

  // Both ports are tried before the start: the library would start all the same and retry its
  // listener forever, and a taken discovery port fails it without a trace to tell why.
  std::string error;
  // Only a port in use ends the run here. Any other trouble with the UDP socket is left for
  // proxy_init to report.
  if (TryBindUdp(RPCWIRE_DISCOVERY_PORT, &error) == BindOutcome::kInUse) {
    throw Failure{kExitProxyStart, DiscoveryTaken()};
  }
  const BindOutcome tcp = TryBindTcp(settings.ip, settings.port, &error);
  // Stricter than the UDP test: every outcome but kFree stops the command, since waiting for the
  // listener would not help with an address that cannot be bound.
  if (tcp != BindOutcome::kFree) throw Failure{kExitProxyStart, CannotListen(address, tcp, error)};

  // The libraries read these when the proxy starts, so they must be in place before.
  const RunSettings run_settings(settings);
  // Points the library at the temporary copy. `run_settings` is a local of this function, so the
  // file stays until after proxy_deinit and is removed on return or when a Failure is thrown.
  SetEnv("KVSTORE_FILE", run_settings.file());
  if (args.Has("log")) SetEnv("JOURNAL_FILE", args.Get("log"));
  if (args.Has("level")) SetEnv("JOURNAL_LEVEL", args.Get("level"));
  // Every frame traced to the terminal would drown the peer lines; warnings and errors suffice.
  const char* level = std::getenv("JOURNAL_LEVEL");
  // By now --level has been stored in the variable, so the default applies only when neither the
  // option nor the environment gave a level. An empty variable counts as not given.
  if (level == nullptr || level[0] == '\0') SetEnv("JOURNAL_LEVEL", "2");
  // In place before the proxy starts, so a Ctrl-C during the start is met by the first test of the
  // polling loop and still leads to an orderly shutdown.
  InstallStopHandler();

  if (proxy_init() != 0) {
    // The port was free at the first check, but another proxy may have taken it since, so it is
    // tried again to tell that cause from the others.
    if (TryBindUdp(RPCWIRE_DISCOVERY_PORT, &error) == BindOutcome::kInUse) {
      throw Failure{kExitProxyStart, DiscoveryTaken()};
    }
    if (settings.tls) {
      // Checked above as the library checks it; a file changed since is told in the trace.
      throw Failure{kExitProxyStart,
                    "the proxy could not start: its TLS material cannot be used (the level-1 "
                    "trace says why)"};
    }
    throw Failure{kExitProxyStart,
                  "the proxy could not start: its UDP discovery socket could not be made"};
  }
  if (!ListenerUp(settings.ip, settings.port)) {
    // The proxy is already running at this point even though its listener is not up, so it has to
    // be shut down before the command gives up.
    proxy_deinit();
    throw Failure{kExitProxyStart,
                  "the proxy's listener on " + address + " did not come up within 2000 ms"};
  }
  // Ties a command line switch to the name peers call and to the handler that answers. A new
  // built-in needs a row in the table below and its switch in the option list at the top of
  // RunProxy.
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
      // One failed registration ends the whole run, so the proxy never goes on with fewer
      // functions than were asked for.
      proxy_deinit();
      return Fail(kExitProxyStart,
                  std::string("cannot register ") + f.name + ": " + DescribeResult(r));
    }
    // Collects the names for the printed line, with a separator only between them: --register-echo
    // with --register-time gives "echo, time".
    registered += registered.empty() ? f.name : std::string(", ") + f.name;
  }

  ProxyInfo info{};
  // The start line is printed from what the proxy reports about itself, not from `settings`, so it
  // shows the values that took effect.
  proxy_get_info(&info);
  // The last byte of each text is forced to NUL because printf reads up to one; a text that fills
  // its array loses its final character.
  info.desc[sizeof info.desc - 1] = '\0';
  info.ip[sizeof info.ip - 1] = '\0';
  const std::string resend =
      info.timeout == kNeverResend ? "never" : "every " + std::to_string(info.timeout) + " ms";
  std::printf("proxy started on %s:%u \"%s\" (resend %s)\n", info.ip, info.port, info.desc,
              resend.c_str());
  std::printf("allow: %s\n", allow.empty() ? "every address" : allow.c_str());
  if (settings.tls) {
    const char* const modes[] = {"none", "optional", "required"};
    // The last two texts are both empty without a CA. With mode 2 and ca.pem the line ends in
    // "client certificates required from ca.pem", and with mode 0 and no CA in "client
    // certificates none".
    std::printf("tls: on, certificate %s, client certificates %s%s%s\n", settings.tls_cert.c_str(),
                modes[settings.tls_client], settings.tls_ca.empty() ? "" : " from ",
                settings.tls_ca.c_str());
  } else {
    std::printf("tls: off (plain TCP)\n");
  }
  std::printf("functions: regist_message, unregist_message, send_messages, get_err_descs%s%s\n",
              registered.empty() ? "" : ", ", registered.c_str());
  if (settings.ip == "0.0.0.0") {
    std::printf(
        "listening on every interface: other hosts can call it (--listen 127.0.0.1:%u "
        "keeps it on this host)\n",
        info.port);
  }
  std::printf("stop with Ctrl-C\n");
  // Output to a pipe or a file is buffered in blocks, so without this a script waiting for the
  // address would not see it until much later.
  std::fflush(stdout);

  // Starts empty, so peers that connected before the first poll are announced like any others.
  std::set<std::string> known;
  while (!StopRequested()) {
    // This wait also sets how quickly a stop request is noticed: within about one poll interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeerPollMs));
    // Both loops below compare this one snapshot with the last and print its size. If `known` is
    // {A, B} and `now` is {B, C}, C is reported as connected and then A as left, each with 2
    // connected.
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
    // Replaced only after both comparisons, since the second one still needs the old snapshot to
    // find who left.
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
