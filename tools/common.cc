// Argument parsing, addresses, integers and result-code names shared by the subcommands.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "rpcwire.h"

namespace rpcwire_cli {

// Turns command-line text into checked values and turns results back into text. Args splits the
// arguments once, and its getters then look up what was stored; GetInt and ParseAddress both rely
// on ParseInt for range checks. Bad input throws Failure with kExitUsage, which main catches and
// passes to Fail for printing. The integer codec, the JSON quoting and the result names keep no
// state between calls.
const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  the call's result was not 0, or no proxy answered\n"
    "  2  usage error: bad option, address or parameter\n"
    "  3  cannot connect, no reply within the timeout, the connection was lost, or the TLS\n"
    "     handshake failed\n"
    "  4  a local file could not be read or written, or the TLS material cannot be used\n"
    "  5  the proxy could not start (also for TLS material it cannot use)\n";

const char* const kExitStatusPointer = "Exit status: 0 success; the others in `rpcwire --help`.\n";

// Hands status back after printing, so a caller can report and leave in one statement: return
// Fail(...).
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "rpcwire: %s\n", message.c_str());
  return status;
}

namespace {
bool Contains(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& item : list) {
    if (item == name) return true;
  }
  return false;
}
}  // namespace

// Makes one pass from left to right and keeps the options in the order given. Both lists hold bare
// names, without the dashes. argv must start after the command name, because index 0 is parsed
// like the rest.
Args::Args(int argc, char** argv, const std::vector<std::string>& with_value,
           const std::vector<std::string>& flags) {
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      // "-h" is the one short option; a lone "-" or "-5" is a value like any other.
      if (!options_end && arg == "-h") {
        // Parsing goes on after a help request, so an unknown option further on still throws.
        help_ = true;
        continue;
      }
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help") {
      help_ = true;
      continue;
    }
    const size_t eq = arg.find('=');
    // The argument starts with two dashes, so eq is at least 2 and eq - 2 cannot wrap. For
    // --port=80, eq is 6 and the name is the 4 characters "port".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (Contains(flags, name)) {
      if (eq != std::string::npos) throw Failure{kExitUsage, "--" + name + " takes no value"};
      // A flag is stored with an empty value, which is enough for Has to find it.
      options_.emplace_back(name, "");
    } else if (Contains(with_value, name)) {
      if (eq != std::string::npos) {
        // Splits at the first = only: --a=b=c gives the value "b=c", and --a= gives an empty one.
        options_.emplace_back(name, arg.substr(eq + 1));
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like, even with leading dashes; the increment
        // keeps the loop from parsing it again.
        options_.emplace_back(name, argv[++i]);
      } else {
        throw Failure{kExitUsage, "--" + name + " needs a value"};
      }
    } else {
      throw Failure{kExitUsage, "unknown option " + arg + " (see --help)"};
    }
  }
}

bool Args::Has(const std::string& name) const {
  for (const auto& option : options_) {
    if (option.first == name) return true;
  }
  return false;
}

// The last occurrence wins: --n 1 --n 2 gives "2". A flag that is present gives its empty value,
// not the fallback.
std::string Args::Get(const std::string& name, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& option : options_) {
    if (option.first == name) value = option.second;
  }
  return value;
}

// The fallback is returned without a range check, so it may lie outside min..max.
long long Args::GetInt(const std::string& name, long long fallback, long long min,
                       long long max) const {
  if (!Has(name)) return fallback;
  long long value = 0;
  const std::string text = Get(name);
  if (!ParseInt(text, min, max, &value)) {
    throw Failure{kExitUsage, "--" + name + " wants an integer from " + std::to_string(min) +
                                  " to " + std::to_string(max) + ", not '" + text + "'"};
  }
  return value;
}

// Both limits are inclusive, and *value is written only on success. strtoll would skip leading
// white space, so that is refused up front.
bool ParseInt(const std::string& text, long long min, long long max, long long* value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  // Decimal unless it says 0x: a leading zero must not turn "010" into eight.
  const size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // compare accepts a start equal to the length, so a lone "-" passes here and fails below for
  // want of digits. "-0x10" is read in base 16 and gives -16.
  const bool hex = text.compare(sign, 2, "0x") == 0 || text.compare(sign, 2, "0X") == 0;
  // strtoll reports overflow through errno and leaves it alone on success, so an old error must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  // end at the start means no digits were found. A character left at end catches "12ab" and also a
  // bare "0x", where strtoll stops after the 0.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// The library's own rule (platform/ipv4_text.h), written again here: the command is built on the
// public headers alone, and they offer no address check. Kept to the same rule, so that an address
// the command accepts is one the channel takes.
bool IsIpv4(const std::string& text) {
  int fields = 0;
  size_t pos = 0;
  while (fields < 4) {
    // "01" would be octal to some parsers and another host there.
    if (pos + 1 < text.size() && text[pos] == '0' && text[pos + 1] >= '0' && text[pos + 1] <= '9')
      return false;
    size_t digits = 0;
    int value = 0;
    // Reading stops at four digits, enough to see that a field is too long while value stays at
    // 9999 or less.
    while (pos < text.size() && digits < 4 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++fields;
    if (fields == 4) break;
    if (pos >= text.size() || text[pos] != '.') return false;
    ++pos;
  }
  // Leftover text such as the ".5" of "1.2.3.4.5" makes the address invalid.
  return pos == text.size();
}

Address ParseAddress(const std::string& text) {
  const std::string expected =
      "bad address '" + text + "': expected A.B.C.D:PORT, e.g. 127.0.0.1:9999";
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw Failure{kExitUsage, expected};
  Address address;
  address.ip = text.substr(0, colon);
  if (address.ip == "localhost") address.ip = "127.0.0.1";
  long long port = 0;
  // Port 0 and an empty port text both fail here. The limits also make the narrowing to uint16_t
  // below lossless.
  if (!IsIpv4(address.ip) || !ParseInt(text.substr(colon + 1), 1, 65535, &port)) {
    throw Failure{kExitUsage, expected};
  }
  address.port = static_cast<uint16_t>(port);
  return address;
}

// Returns string literals, so the caller has nothing to free and may keep the pointer.
const char* ResultName(int code) {
  switch (code) {
    case 0:
      return "OK";
    case ERR_FAILED:
      return "ERR_FAILED";
    case ERR_WAIT_REPLY:
      return "ERR_WAIT_REPLY";
    case ERR_INVALID_HANDLE:
      return "ERR_INVALID_HANDLE";
    case ERR_NOT_CONNECTED:
      return "ERR_NOT_CONNECTED";
    case ERR_NO_CALLBACK:
      return "ERR_NO_CALLBACK";
    case ERR_OVER_LIMIT:
      return "ERR_OVER_LIMIT";
    case ERR_BAD_ID:
      return "ERR_BAD_ID";
    case ERR_EXISTS:
      return "ERR_EXISTS";
    case ERR_STATE:
      return "ERR_STATE";
    case ERR_BAD_IP:
      return "ERR_BAD_IP";
    case ERR_SEND:
      return "ERR_SEND";
    case ERR_PARSE:
      return "ERR_PARSE";
    case ERR_UNSUPPORTED:
      return "ERR_UNSUPPORTED";
    default:
      return code > 0 ? "positive result" : "unknown code";
  }
}

std::string DescribeResult(int code) {
  return std::to_string(code) + " (" + ResultName(code) + ")";
}

// With utf8 true, bytes above 0x7f are copied as they are, so the caller must know that the text
// is valid UTF-8.
std::string JsonString(const std::string& text, bool utf8) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed; without this cast a byte such as 0xe9 would be negative and break
    // both the comparisons and the digit lookup.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || (c > 0x7f && !utf8)) {
      // Latin-1 reading of a byte that is not ASCII: the output stays valid JSON whatever came.
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Least significant byte first, whatever the host's byte order: 258 becomes 02 01 00 00.
std::string EncodeI32(int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return bytes;
}

// Reverses EncodeI32: FE FF FF FF gives -2. Needs 4 readable bytes but no alignment, since it
// reads them one at a time.
int32_t DecodeI32(const void* bytes) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  // Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted
  // by 24 would not fit a signed int.
  const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<int32_t>(u);
}

}  // namespace rpcwire_cli
