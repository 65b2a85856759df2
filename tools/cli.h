// Shared pieces of the rpcwire command: exit statuses, argument parsing and result-code names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpcwire_cli {

// Exit statuses, the same for every subcommand (listed in --help and tools/README.md).
enum ExitStatus {
  kExitOk = 0,
  kExitFailed = 1,       // the call's result was not 0, or no proxy answered
  kExitUsage = 2,        // bad option, address or parameter
  kExitUnreachable = 3,  // cannot connect, no reply in time, the connection lost, TLS refused
  kExitFile = 4,         // a local file could not be read or written, unusable TLS material
  kExitProxyStart = 5,   // the proxy could not start (UDP port 30001 taken, bad settings)
};

// The text shared by every help page.
extern const char* const kExitStatusHelp;
// One line for a subcommand's help, which would otherwise repeat the whole table.
extern const char* const kExitStatusPointer;

// An error that ends the command with `status`, after one line on standard error.
struct Failure {
  int status;
  std::string message;
};

// Prints "rpcwire: <message>" on standard error and returns `status`, for `return Fail(...)`.
int Fail(int status, const std::string& message);

// The command line of one subcommand, split into options and positional arguments.
// Options are "--name value", "--name=value" or flags; "--" ends them.
class Args {
 public:
  // `with_value` lists the options that take a value, `flags` those that do not; anything else
  // starting with "--" is a usage error. Throws Failure.
  Args(int argc, char** argv, const std::vector<std::string>& with_value,
       const std::vector<std::string>& flags);
  bool Has(const std::string& name) const;
  // The option's last value, or `fallback` when it was not given.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // The option's value as an integer in [min, max], or `fallback`. Throws Failure.
  long long GetInt(const std::string& name, long long fallback, long long min, long long max) const;
  const std::vector<std::string>& positional() const { return positional_; }
  bool help() const { return help_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// A dotted IPv4 address and a TCP port, parsed from "A.B.C.D:PORT" ("localhost" is 127.0.0.1).
struct Address {
  std::string ip;
  uint16_t port = 0;
};

// True for exactly four decimal fields of 0-255 separated by dots, none with a leading zero.
bool IsIpv4(const std::string& text);
// Throws Failure (kExitUsage) with a message that names the expected form.
Address ParseAddress(const std::string& text);

// A decimal (or 0x hexadecimal) integer in [min, max]; false when the text is anything else.
bool ParseInt(const std::string& text, long long min, long long max, long long* value);

// The name of a result code of rpcwire.h ("OK" for 0, "positive result" above 0).
const char* ResultName(int code);
// "-1200 (ERR_UNSUPPORTED)".
std::string DescribeResult(int code);

// `text` as a JSON string, quotes included; control bytes escaped. Bytes above ASCII become
// \u00XX escapes (their Latin-1 reading), or, with utf8 (text known to be UTF-8, such as a decoded
// description), stay as they are.
std::string JsonString(const std::string& text, bool utf8 = false);

// The 4 bytes of a little-endian 32-bit integer, and back.
std::string EncodeI32(int32_t value);
int32_t DecodeI32(const void* bytes);

// The subcommands; each takes the arguments after its name and returns the exit status.
int RunProxy(int argc, char** argv);
int RunDiscover(int argc, char** argv);
int RunCall(int argc, char** argv);
int RunSendMessage(int argc, char** argv);
int RunSubscribe(int argc, char** argv);

}  // namespace rpcwire_cli
