// The rpcwire command: a proxy, discovery, calls and the message bridge from the shell.
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli.h"
#include "rpcwire_cli_version.h"

namespace {
// Picks a subcommand by the first argument and turns its outcome into the exit status of the
// process. Help and version requests are answered before the command table is searched. A
// subcommand either returns its status or throws, and the exceptions caught here become one line
// on standard error plus a status.
const char* const kHelp =
    "Usage: rpcwire COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  proxy          run a proxy service in the foreground\n"
    "  discover       find the proxies that answer a UDP probe\n"
    "  call           call a named function on a peer and print the reply\n"
    "  send-message   send a message through a proxy's message bridge\n"
    "  subscribe      print the messages of a proxy's message bridge\n"
    "\n"
    "Options:\n"
    "  --help         show this help; `rpcwire COMMAND --help` for a command's\n"
    "  --version      show the version\n"
    "\n"
    "Try it (on this host only):\n"
    "  rpcwire proxy --listen 127.0.0.1:9999 --register-echo &\n"
    "  rpcwire discover\n"
    "  rpcwire call 127.0.0.1:9999 echo i32:7 str:hello\n"
    "\n"
    "Results go to standard output, errors to standard error.\n";

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

// Adding a subcommand takes an entry here and a line in kHelp, which is not built from this table.
const Command kCommands[] = {
    {"proxy", rpcwire_cli::RunProxy},         {"discover", rpcwire_cli::RunDiscover},
    {"call", rpcwire_cli::RunCall},           {"send-message", rpcwire_cli::RunSendMessage},
    {"subscribe", rpcwire_cli::RunSubscribe},
};
}  // namespace

int main(int argc, char** argv) {
  using namespace rpcwire_cli;
  // With no command the help is an error message: it goes to standard error with a usage status,
  // while a requested help below goes to standard output with success.
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0) {
    std::fputs(kHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
    return kExitOk;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("rpcwire %s\n", RPCWIRE_CLI_VERSION);
    return kExitOk;
  }
  for (const auto& c : kCommands) {
    if (std::strcmp(command, c.name) != 0) continue;
    try {
      // Drops the program and command names: for "rpcwire call X echo", run sees argc 2 and
      // argv[0] as X.
      return c.run(argc - 2, argv + 2);
    } catch (const Failure& f) {
      // A Failure brings its own exit status, while other standard exceptions share kExitFailed.
      return Fail(f.status, f.message);
    } catch (const std::exception& e) {
      return Fail(kExitFailed, std::string("unexpected failure: ") + e.what());
    }
  }
  return Fail(kExitUsage, std::string("unknown command '") + command + "' (see rpcwire --help)");
}
