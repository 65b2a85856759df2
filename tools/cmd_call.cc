// `rpcwire call` and `rpcwire send-message`: one named call to a peer, its reply decoded.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <memory>

#include "cli.h"
#include "kvstore.h"
#include "os.h"
#include "proxy_settings.h"
#include "session.h"
#include "tls_probe.h"

namespace rpcwire_cli {
namespace {
// kCallHelp and kSendHelp both spell this default out as 5000, so the three have to change
// together.
constexpr long long kDefaultTimeoutMs = 5000;
// 24 hours, or 86,400,000 ms; GetInt takes --timeout only between 1 and this.
constexpr long long kMaxTimeoutMs = 24LL * 3600 * 1000;
// A description of a failed result is a courtesy: it must not hold up the error much.
constexpr long long kDescribeWaitMs = 1000;
constexpr size_t kMaxMessageText = 255;  // the bridge carries at most 256 bytes with the NUL
constexpr size_t kHexShown = 64;         // longer parameters are shown in part
constexpr const char* kDescribeName = "get_err_descs";
// Counted from 0, so this is reply[1], which the command prints as "reply 2".
constexpr size_t kDescriptionParam = 1;  // get_err_descs answers i32 0, then the description

const char* const kCallHelp =
    "Usage: rpcwire call [tls:]HOST:PORT NAME [PARAM ...] [--timeout MS] [--out [N:]FILE]\n"
    "                    [--json] [--tls-ca FILE [--tls-cert FILE --tls-key FILE]\n"
    "                    [--tls-name NAME]]\n"
    "\n"
    "Calls the function NAME on the peer at HOST:PORT (a proxy, or any rpcwire channel that\n"
    "waits for a client there) and prints the result code and each reply parameter.\n"
    "\n"
    "With tls: before the address the call goes over TLS, never in the clear: the peer's\n"
    "certificate must chain to the CA of --tls-ca and show the address dialled (or the name of\n"
    "--tls-name) among its subject-alternative names; --tls-cert and --tls-key are the client\n"
    "certificate a proxy that asks for one gets. Without these options the material is ca,\n"
    "cert, key and name of section [tls] of the settings file (KVSTORE_FILE, else the user's\n"
    "rpcwire.ini). A failed handshake is told in words (unknown CA, name mismatch, expired,\n"
    "not speaking TLS, no answer, no client certificate) with exit status 3; material that\n"
    "cannot be used (a missing file, a key that others can read) with exit status 4.\n"
    "\n"
    "Parameters, in order:\n"
    "  i32:N       a 4-byte little-endian integer (decimal, or 0x hexadecimal)\n"
    "  str:TEXT    the text with its terminating NUL\n"
    "  hex:BYTES   raw bytes as pairs of hex digits, e.g. hex:0a0b (hex: alone is empty)\n"
    "  @FILE       the whole content of FILE\n"
    "\n"
    "Reply parameters are shown as an integer (4 bytes), as text (printable, NUL-terminated)\n"
    "or as hex bytes.\n"
    "\n"
    "Options:\n"
    "  --timeout MS     give up when connecting and the call together take longer (default 5000)\n"
    "  --out FILE       write the first reply parameter's bytes to FILE\n"
    "  --out N:FILE     write the Nth reply parameter's bytes to FILE\n"
    "  --json           print the outcome as one JSON object on one line (also for a result\n"
    "                   other than 0): peer, function, result, result_name, description (only\n"
    "                   for a failed result, when the proxy describes it) and replies, a list of\n"
    "                   {\"size\", \"hex\", \"i32\" (4-byte parameters), \"text\" (printable\n"
    "                   NUL-terminated ones)}; errors stay on standard error\n"
    "  --tls-ca FILE    (tls: only) the CA bundle the peer's certificate must chain to\n"
    "  --tls-cert FILE  (tls: only) the client certificate to show, with --tls-key\n"
    "  --tls-key FILE   (tls: only) its private key (mode 0600: one others can read is refused)\n"
    "  --tls-name NAME  (tls: only) the name the peer's certificate must show, instead of the\n"
    "                   address\n"
    "  --help           show this help\n"
    "\n"
    "Example: rpcwire call 127.0.0.1:9999 echo i32:7 str:hello hex:0a0b\n"
    "         rpcwire call tls:127.0.0.1:9999 echo str:hi --tls-ca certs/ca.pem\n"
    "\n";

const char* const kSendHelp =
    "Usage: rpcwire send-message HOST:PORT TEXT VALUE [--timeout MS]\n"
    "\n"
    "Sends a message (TEXT of at most 255 bytes, integer VALUE) through the proxy's message\n"
    "bridge: every subscriber (see `rpcwire subscribe`) receives it. Prints the proxy's answer.\n"
    "\n"
    "Options:\n"
    "  --timeout MS   give up when connecting and the call together take longer (default 5000)\n"
    "  --help         show this help\n"
    "\n";

// Returns -1 for anything that is not a hex digit, so the caller must test both halves of a pair
// before combining them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Opened in binary mode so that the bytes reach the peer as they are on disk; an empty file gives
// an empty parameter, not an error.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{kExitFile, "cannot read '" + path + "'"};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw Failure{kExitFile, "cannot read '" + path + "'"};
  return content.str();
}

// Turns one PARAM argument into the bytes to send. Bad syntax ends as a usage error, an unreadable
// @FILE as a file error.
std::string EncodeParam(const std::string& arg) {
  const std::string usage =
      "bad parameter '" + arg + "': expected i32:N, str:TEXT, hex:BYTES or @FILE (see --help)";
  // Tested before the search for a colon, so a path that contains one is not split into type and
  // value.
  if (!arg.empty() && arg[0] == '@') return ReadWholeFile(arg.substr(1));
  // Only the first colon separates, so str:a:b sends the text "a:b".
  const size_t colon = arg.find(':');
  if (colon == std::string::npos) throw Failure{kExitUsage, usage};
  const std::string type = arg.substr(0, colon);
  const std::string value = arg.substr(colon + 1);
  if (type == "i32") {
    long long v = 0;
    // Up to 0xffffffff too, so any bit pattern can be written in hex.
    if (!ParseInt(value, INT32_MIN, UINT32_MAX, &v)) throw Failure{kExitUsage, usage};
    // Going through uint32_t makes both spellings of a bit pattern meet: 0xffffffff is parsed as
    // 4294967295 and becomes -1, the same four bytes as i32:-1.
    return EncodeI32(static_cast<int32_t>(static_cast<uint32_t>(v)));
  }
  // The NUL is part of the parameter, so "str:" alone sends one byte, not an empty parameter.
  if (type == "str") return value + '\0';
  if (type == "hex") {
    // With an even length established here, value[i + 1] in the loop is always inside the string.
    if (value.size() % 2 != 0) throw Failure{kExitUsage, usage + " (odd number of hex digits)"};
    std::string bytes;
    for (size_t i = 0; i < value.size(); i += 2) {
      const int hi = HexDigit(value[i]);
      const int lo = HexDigit(value[i + 1]);
      if (hi < 0 || lo < 0) throw Failure{kExitUsage, usage};
      // For "0a0b" the first pair gives 0 * 16 + 10 = 10 and the second 0 * 16 + 11 = 11, two
      // bytes in all.
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
  }
  throw Failure{kExitUsage, usage};
}

// True only for printable ASCII, tabs and line ends with a single NUL at the end. A lone NUL
// counts as empty text; an inner NUL or a byte above 0x7e, as in GBK text, makes it false.
bool IsText(const std::string& p) {
  if (p.empty() || p.back() != '\0') return false;
  // Stops before the final NUL, which the range test below would otherwise reject.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Escapes just line ends, tabs, quotes and backslashes, which keeps a reply on one output line.
// Other bytes pass unchanged, so callers hand in text that went through IsText or ForTerminal
// first.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The limit counts bytes, not digits: 65 bytes with a limit of 64 give 128 digits and then "...".
// A limit equal to the size never adds the dots.
std::string Hex(const std::string& bytes, size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Without the unsigned cast a byte such as 0xa5 could be negative where char is signed, and
    // the shift would give an index outside digits.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// A description as the proxy sends it: GBK text with its NUL, no control character in it. Its
// text in UTF-8 into *utf8; false for anything else.
bool DescriptionText(const std::string& p, std::string* utf8) {
  if (p.empty() || p.back() != '\0') return false;
  const std::string body = p.substr(0, p.size() - 1);
  for (char ch : body) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, since they begin GBK's two-byte characters; whether they form valid
    // ones is left to GbkToUtf8.
    if ((c < 0x20 || c == 0x7f) && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return GbkToUtf8(body, utf8);
}

// Reply parameter i of a call of `name`, as the command prints it. The description that
// get_err_descs answers with is decoded from GBK for the terminal.
std::string DecodeReply(const std::string& name, size_t i, const std::string& p);

// The order of the tests decides what an ambiguous parameter looks like. Size 4 wins over text, so
// the bytes of "abc" and its NUL print as i32 6513249 (0x00636261).
std::string DecodeParam(const std::string& p) {
  if (p.size() == 4) return "i32 " + std::to_string(DecodeI32(p.data()));
  if (IsText(p)) return "text " + Quote(p.substr(0, p.size() - 1));
  if (p.empty()) return "empty";
  return "hex " + Hex(p, kHexShown) + " (" + std::to_string(p.size()) + " bytes)";
}

std::string DecodeReply(const std::string& name, size_t i, const std::string& p) {
  std::string utf8;
  // This runs ahead of the size rule in DecodeParam, so a GBK description of exactly 4 bytes, NUL
  // included, is shown as text. A plain ASCII one fails the !IsText test and takes the ordinary
  // way.
  if (name == kDescribeName && i == kDescriptionParam && !IsText(p) && DescriptionText(p, &utf8)) {
    return "text " + Quote(ForTerminal(utf8));
  }
  return DecodeParam(p);
}

// "--out FILE" or "--out N:FILE". A name that itself starts with digits and a colon needs "1:".
void ParseOut(const std::string& arg, size_t* index, std::string* path) {
  *index = 1;
  *path = arg;
  const size_t colon = arg.find(':');
  long long n = 0;
  // "2:reply.bin" selects parameter 2, while "reply.bin" keeps the defaults set above. When the
  // part before the colon is no number from 1 to 1280, as in "0:x", the whole argument remains the
  // file name.
  if (colon != std::string::npos && colon > 0 && ParseInt(arg.substr(0, colon), 1, 1280, &n)) {
    *index = static_cast<size_t>(n);
    *path = arg.substr(colon + 1);
  }
  // Catches both an empty option value and a bare "2:".
  if (path->empty()) throw Failure{kExitUsage, "--out needs a file name"};
}

// The proxy's own words for a result code, when the peer is a proxy that answers in time.
std::string ProxyDescription(Session& session, int code) {
  // A Failure in this second call is dropped and gives an empty description, so that the caller
  // still reports the result code of the first call.
  try {
    std::vector<std::string> reply;
    // The deadline is a new one, not the rest of the user's timeout. A call that fails after 4900
    // of 5000 ms can therefore still wait up to another second here.
    const int r =
        session.Call(kDescribeName, {EncodeI32(code)}, DeadlineIn(kDescribeWaitMs), &reply);
    std::string utf8;
    // The size tests must come first: DecodeI32 reads four bytes and reply[1] has to exist. A
    // nonzero leading integer means there is no description to use.
    if (r == 0 && reply.size() == 2 && reply[0].size() == 4 && DecodeI32(reply[0].data()) == 0 &&
        DescriptionText(reply[1], &utf8) && !utf8.empty()) {
      return utf8;
    }
  } catch (const Failure&) {
  }
  return "";
}

// The outcome of one call: its result and, for a failed one, the proxy's words for it.
struct CallOutcome {
  // 0 is success; any other value makes CallPeer ask for a description.
  int result = 0;
  std::string description;  // UTF-8
  std::string peer;
};

// Connects, makes the call and, for a nonzero result, asks for its description. Such a result is
// returned and not thrown, which lets RunCall print its JSON before it fails.
CallOutcome CallPeer(const Address& peer, const std::string& name,
                     const std::vector<std::string>& params, long long timeout_ms,
                     std::vector<std::string>* reply, const TlsMaterial* tls = nullptr) {
  // One deadline covers both steps: if connecting takes 1200 of 5000 ms, the call has 3800 left.
  const auto deadline = DeadlineIn(timeout_ms);
  Session session(peer, tls);
  session.Connect(deadline);
  CallOutcome outcome;
  outcome.peer = session.PeerText();
  outcome.result = session.Call(name, params, deadline, reply);
  // Asked over the same session, which ends with this function. ProxyDescription collects its
  // answer in a vector of its own, so *reply keeps what the user's call returned.
  if (outcome.result != 0) outcome.description = ProxyDescription(session, outcome.result);
  return outcome;
}

// Builds the Failure and leaves the throwing to the caller. ForTerminal is applied only here
// because o.description stays plain UTF-8 for JsonOutcome.
Failure CallFailure(const std::string& name, const CallOutcome& o) {
  std::string message =
      "'" + name + "' on " + o.peer + " failed with result " + DescribeResult(o.result);
  if (!o.description.empty()) message += ": " + ForTerminal(o.description);
  return Failure{kExitFailed, message};
}

// The form for calls without TLS whose caller needs only success: a nonzero result is thrown, so
// the value returned is always 0.
int CallAndReport(const Address& peer, const std::string& name,
                  const std::vector<std::string>& params, long long timeout_ms,
                  std::vector<std::string>* reply) {
  const CallOutcome o = CallPeer(peer, name, params, timeout_ms, reply);
  if (o.result != 0) throw CallFailure(name, o);
  return o.result;
}

// The fields are the documented ones (tools/README.md); scripts rely on their names.
std::string JsonOutcome(const std::string& name, const CallOutcome& o,
                        const std::vector<std::string>& reply) {
  std::string json = "{\"peer\":" + JsonString(o.peer) + ",\"function\":" + JsonString(name) +
                     ",\"result\":" + std::to_string(o.result) +
                     ",\"result_name\":" + JsonString(ResultName(o.result));
  if (!o.description.empty()) json += ",\"description\":" + JsonString(o.description, true);
  json += ",\"replies\":[";
  for (size_t i = 0; i < reply.size(); ++i) {
    const std::string& p = reply[i];
    json += i == 0 ? "{" : ",{";
    // Passing the full size as the limit means the hex is never shortened, unlike in the plain
    // output.
    json += "\"size\":" + std::to_string(p.size()) + ",\"hex\":\"" + Hex(p, p.size()) + "\"";
    // Here the integer and text views do not exclude each other: "abc" with its NUL gets
    // "i32":6513249 and "text":"abc" in the same object.
    if (p.size() == 4) json += ",\"i32\":" + std::to_string(DecodeI32(p.data()));
    std::string utf8;
    if (IsText(p)) {
      json += ",\"text\":" + JsonString(p.substr(0, p.size() - 1));
    } else if (name == kDescribeName && i == kDescriptionParam && DescriptionText(p, &utf8)) {
      // The true is needed because the text is UTF-8 by now; without it JsonString would escape
      // each byte above ASCII as a separate character.
      json += ",\"text\":" + JsonString(utf8, true);
    }
    json += "}";
  }
  return json + "]}";
}

// An array and not a pointer, so that sizeof gives 5 with the NUL and sizeof - 1 the 4 characters
// of the prefix.
constexpr char kTlsPrefix[] = "tls:";
// A new TLS option has to be added here, to the Args list in RunCall and to the reads in
// ClientMaterial.
const char* const kTlsOptions[] = {"tls-ca", "tls-cert", "tls-key", "tls-name"};

// The material of a tls: call, from the options or else from section [tls] of the settings;
// checked before any connection. Throws Failure.
TlsMaterial ClientMaterial(const Args& args) {
  bool given = false;
  // One option is enough to leave the settings file out entirely; the two sources are never mixed.
  // With --tls-name alone the CA stays empty and the call ends as a usage error below.
  for (const char* o : kTlsOptions) given = given || args.Has(o);
  TlsMaterial m;
  if (given) {
    m.ca = args.Get("tls-ca");
    m.cert = args.Get("tls-cert");
    m.key = args.Get("tls-key");
    m.name = args.Get("tls-name");
  } else {
    bool named = false;
    const std::string path = SettingsPath("", &named);
    const char* keys[] = {"ca", "cert", "key", "name"};
    // Runs parallel to keys: entry i of one belongs to entry i of the other, so their order must
    // match.
    std::string* fields[] = {&m.ca, &m.cert, &m.key, &m.name};
    for (int i = 0; i < 4 && !path.empty(); ++i) {
      const char* v = get_cfg(path.c_str(), "tls", keys[i]);
      // A key that is not set leaves its field empty, and the checks below then treat it like an
      // option not given.
      if (v != nullptr) *fields[i] = v;
    }
  }
  if (m.ca.empty()) {
    throw Failure{kExitUsage,
                  "a tls: address needs --tls-ca FILE (or ca in section [tls] of the settings)"};
  }
  if (m.cert.empty() != m.key.empty()) {
    throw Failure{kExitUsage, "--tls-cert and --tls-key go together"};
  }
  const std::string problem = TlsMaterialProblem(m, false);
  if (!problem.empty()) throw Failure{kExitFile, "TLS material cannot be used: " + problem};
  return m;
}
}  // namespace

// Arguments, @FILE contents and TLS material are all checked before CallPeer connects, so a
// mistake in them never reaches the peer.
int RunCall(int argc, char** argv) {
  const Args args(argc, argv, {"timeout", "out", "tls-ca", "tls-cert", "tls-key", "tls-name"},
                  {"json"});
  if (args.help()) {
    std::fputs(kCallHelp, stdout);
    std::fputs(kExitStatusPointer, stdout);
    return kExitOk;
  }
  const auto& pos = args.positional();
  if (pos.size() < 2) throw Failure{kExitUsage, "call needs HOST:PORT and NAME (see --help)"};
  const bool tls = pos[0].compare(0, sizeof kTlsPrefix - 1, kTlsPrefix) == 0;
  const Address peer = ParseAddress(tls ? pos[0].substr(sizeof kTlsPrefix - 1) : pos[0]);
  if (!tls) {
    for (const char* o : kTlsOptions) {
      // Refused instead of ignored, since the call would otherwise go out in the clear despite the
      // option.
      if (args.Has(o)) throw Failure{kExitUsage, std::string("--") + o + " needs a tls: address"};
    }
  }
  CheckFunctionName(pos[1]);
  const long long timeout = args.GetInt("timeout", kDefaultTimeoutMs, 1, kMaxTimeoutMs);
  // 0 stands for no --out; ParseOut sets 1 or more.
  size_t out_index = 0;
  std::string out_path;
  if (args.Has("out")) ParseOut(args.Get("out"), &out_index, &out_path);
  std::vector<std::string> params;
  for (size_t i = 2; i < pos.size(); ++i) params.push_back(EncodeParam(pos[i]));

  // Declared outside the if because CallPeer gets a pointer to material, and tls_settings has to
  // exist while the call runs.
  TlsMaterial material;
  std::unique_ptr<ClientTlsSettings> tls_settings;
  if (tls) {
    material = ClientMaterial(args);
    // The options' material reaches the library through a settings file of this run.
    bool given = false;
    for (const char* o : kTlsOptions) given = given || args.Has(o);
    if (given) tls_settings = std::make_unique<ClientTlsSettings>(material);
  }
  std::vector<std::string> reply;
  const CallOutcome outcome =
      CallPeer(peer, pos[1], params, timeout, &reply, tls ? &material : nullptr);
  if (args.Has("json")) {
    std::printf("%s\n", JsonOutcome(pos[1], outcome, reply).c_str());
    // Flushed before the throw below, so a failed call still delivers its JSON on standard output
    // ahead of the error line.
    std::fflush(stdout);
  }
  // Leaves before the --out step, so a failed call neither creates nor truncates the output file.
  if (outcome.result != 0) throw CallFailure(pos[1], outcome);
  if (!args.Has("json")) {
    std::printf("result: %s\n", DescribeResult(outcome.result).c_str());
    if (reply.empty()) std::printf("(no reply parameters)\n");
    for (size_t i = 0; i < reply.size(); ++i) {
      // Numbered from 1, to match the N of --out N:FILE.
      std::printf("reply %zu: %s\n", i + 1, DecodeReply(pos[1], i, reply[i]).c_str());
    }
    std::fflush(stdout);
  }
  if (out_index != 0) {
    // Also covers a reply without parameters, where even the default index 1 is too high.
    if (out_index > reply.size()) {
      throw Failure{kExitFailed, "--out: the reply has no parameter " + std::to_string(out_index)};
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reply[out_index - 1].data(),
              static_cast<std::streamsize>(reply[out_index - 1].size()));
    // Closing writes out what is still buffered, so a full disk may show only now. The stream
    // keeps its error state, and the one test below covers opening, writing and closing.
    out.close();
    if (!out) throw Failure{kExitFile, "cannot write '" + out_path + "'"};
  }
  return kExitOk;
}

int RunSendMessage(int argc, char** argv) {
  const Args args(argc, argv, {"timeout"}, {});
  if (args.help()) {
    std::fputs(kSendHelp, stdout);
    std::fputs(kExitStatusPointer, stdout);
    return kExitOk;
  }
  const auto& pos = args.positional();
  if (pos.size() != 3) {
    throw Failure{kExitUsage, "send-message needs HOST:PORT TEXT VALUE (see --help)"};
  }
  const Address peer = ParseAddress(pos[0]);
  const long long timeout = args.GetInt("timeout", kDefaultTimeoutMs, 1, kMaxTimeoutMs);
  // The size is without the NUL, which is added when the call is made: 255 bytes of text fill the
  // 256 the bridge carries.
  if (pos[1].size() > kMaxMessageText) {
    throw Failure{kExitUsage, "message text too long (" + std::to_string(pos[1].size()) +
                                  " bytes, at most 255)"};
  }
  long long value = 0;
  // Narrower than an i32: parameter of call: 0xffffffff is refused here, and -1 has to be written
  // as such.
  if (!ParseInt(pos[2], INT32_MIN, INT32_MAX, &value)) {
    throw Failure{kExitUsage, "message value '" + pos[2] + "' is not a 32-bit integer"};
  }
  std::vector<std::string> reply;
  CallAndReport(peer, "send_messages", {pos[1] + '\0', EncodeI32(static_cast<int32_t>(value))},
                timeout, &reply);
  // Checked before the decoding below, which needs exactly one parameter of four bytes.
  if (reply.size() != 1 || reply[0].size() != 4) {
    throw Failure{kExitFailed, "unexpected answer to send_messages from " + pos[0]};
  }
  const int answer = DecodeI32(reply[0].data());
  std::printf("sent: %s %lld (proxy answered %d)\n", pos[1].c_str(), value, answer);
  // The call itself succeeded by now; a negative answer from the proxy still makes the exit status
  // 1, after the line has been printed.
  return answer < 0 ? kExitFailed : kExitOk;
}

}  // namespace rpcwire_cli
