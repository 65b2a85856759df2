// How each of the proxy's settings is taken, and what is used instead of a value that cannot be.
#include "proxy/setting_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "osbase.h"
#include "rpcwire_proxy.h"

namespace rpcwire {
namespace proxy {
namespace {

// Includes the terminator, so the longest description taken is one byte shorter.
constexpr size_t kDescFieldSize = sizeof(ProxyInfo{}.desc);

// A decimal value kept in its low 16 bits, as the settings hold ports and timeouts.
uint16_t Low16(const std::string& text) {
  // The mask wraps instead of clamping: "-1" becomes 65535, "70000" becomes 4464, and text that
  // starts with no number becomes 0.
  return static_cast<uint16_t>(std::strtoll(text.c_str(), nullptr, 10) & 0xFFFF);
}

// True for a whole decimal number in [min, max], with an optional sign.
bool IsNumberIn(const std::string& text, long long min, long long max) {
  // strtoll reads empty text as 0 with the end pointer on the terminator, which would pass for a
  // number wherever the range includes 0, as it does for timeout.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && v >= min && v <= max;
}

// A bad port is still used in its wrapped form: 70000 warns and gives 4464, while 65536 wraps to
// 0, which proxy_init refuses.
std::string TakePort(const std::string& text, SettingValues* out) {
  out->port = Low16(text);
  if (IsNumberIn(text, 1, 65535)) return "";
  return "port = " + text + " is not a port number (1-65535); using " + std::to_string(out->port) +
         (out->port == 0 ? ", on which the proxy does not start" : "");
}

// The limit counts bytes, so a multibyte character uses up several. Text that is too long is
// replaced whole, not cut.
std::string TakeDesc(const std::string& text, SettingValues* out) {
  if (text.size() < kDescFieldSize) {
    out->desc = text;
    return "";
  }
  out->desc = "Local";
  return "desc has " + std::to_string(text.size()) + " characters, more than " +
         std::to_string(kDescFieldSize - 1) + "; using " + out->desc;
}

std::string TakeIp(const std::string& text, SettingValues* out) {
  if (chk_ipaddress(text.c_str())) {
    out->ip = text;
    return "";
  }
  out->ip = "0.0.0.0";
  return "ip = " + text + " is not a dotted IPv4 address; using " + out->ip + " (every interface)";
}

// Two fallbacks: text that get_str_type does not class as 1 becomes -1, stored as 65535, while a
// number out of range keeps its low 16 bits, so 65537 becomes 1. Both return a warning.
std::string TakeTimeout(const std::string& text, SettingValues* out) {
  if (get_str_type(text.c_str(), 0) != 1) {
    out->timeout = Low16("-1");
    return "timeout = " + text + " is not a number; using -1 (never resend)";
  }
  out->timeout = Low16(text);
  if (IsNumberIn(text, -1, 65535)) return "";
  return "timeout = " + text + " does not fit in 16 bits; using " + std::to_string(out->timeout);
}

// Unlike port and timeout, a number out of range is not wrapped but replaced by the default.
std::string TakeDeliverWait(const std::string& text, SettingValues* out) {
  if (IsNumberIn(text, 1, RPCWIRE_DELIVER_WAIT_MAX_MS)) {
    out->deliver_wait_ms = static_cast<int>(std::strtoll(text.c_str(), nullptr, 10));
    return "";
  }
  out->deliver_wait_ms = RPCWIRE_DELIVER_WAIT_DEFAULT_MS;
  return "deliver_wait = " + text + " is not a number of milliseconds (1-" +
         std::to_string(RPCWIRE_DELIVER_WAIT_MAX_MS) + "); using " +
         std::to_string(out->deliver_wait_ms);
}

// Names in settings are written by hand: "On", "OFF" and "on" all mean the same.
bool SameWord(const std::string& text, const char* word) {
  // Only `text` is lowered, and only its ASCII letters, so `word` must be given in lower case.
  size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  // Both must end together; otherwise "o" or "one" would match "on".
  return i == text.size() && word[i] == '\0';
}

// The first reason stays. Rules run in table order, so a bad tls value hides a bad tls_client.
void Unusable(SettingValues* out, const std::string& why) {
  if (out->tls_unusable.empty()) out->tls_unusable = why;
}

std::string TakeTls(const std::string& text, SettingValues* out) {
  if (SameWord(text, "on")) {
    out->tls = true;
  } else if (SameWord(text, "off")) {
    out->tls = false;
  } else {
    // Neither: TLS may well have been meant, so the proxy does not start in the clear.
    out->tls = true;
    // This reason is seen only because tls was set to true above: TlsSettingsProblem and StartTls
    // both stop early when it is false.
    Unusable(out, "tls = " + text + " is neither on nor off");
  }
  return "";
}

// Paths are stored unjudged, even empty ones. Whether one is needed depends on tls and tls_client,
// so TlsSettingsProblem decides after every rule has run.
std::string TakeTlsCert(const std::string& text, SettingValues* out) {
  out->tls_cert = text;
  return "";
}

std::string TakeTlsKey(const std::string& text, SettingValues* out) {
  out->tls_key = text;
  return "";
}

std::string TakeTlsCa(const std::string& text, SettingValues* out) {
  out->tls_ca = text;
  return "";
}

// The index is the stored value, so the order of kModes must match the numbering of tls_client and
// the kClientModes table that TraceTls indexes.
std::string TakeTlsClient(const std::string& text, SettingValues* out) {
  static const char* const kModes[] = {"none", "optional", "required"};
  for (int i = 0; i < 3; ++i) {
    if (SameWord(text, kModes[i])) {
      out->tls_client = i;
      return "";
    }
  }
  // The strictest mode stands in, and the reason recorded next stops the start if TLS is on.
  out->tls_client = 2;
  Unusable(out, "tls_client = " + text + " is none of none, optional and required");
  return "";
}

// `when` (seconds since 1970-01-01 UTC) as "2020-01-31 00:00:00 UTC", by the civil calendar
// rather than gmtime, which is neither thread-safe nor the same function on every system.
std::string UtcText(int64_t when) {
  // Rounds down before 1970 too: -1 gives day -1 and second 86399, not day 0 with a negative time.
  const int64_t days = when >= 0 ? when / 86400 : (when - 86399) / 86400;
  const int64_t secs = when - days * 86400;
  // Counts days from 0000-03-01. With years starting in March, the leap day comes last and shifts
  // no other month. Day 18292 (2020-01-31) gives z = 737760.
  const int64_t z = days + 719468;
  // The calendar repeats every 400 years, or 146097 days. The example gives era 5 and day 7275
  // within it.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives a year from 0 to 399;
  // here 7271 / 365 = 19.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March span 153 days, which gives the month without a table: day 336 of the
  // year gives mp = 10, and then d = 31.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 are January and February, which belong to the next civil year; hence the 1
  // added to y, giving 2020.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return text;
}

// Two levels are needed: # does not expand its argument, so a single macro would yield the
// constant's name instead of its number.
#define RPCWIRE_STR2(x) #x
#define RPCWIRE_STR(x) RPCWIRE_STR2(x)

}  // namespace

// ReadSettings runs the rules in this order and passes a fallback through the same function as a
// configured value, so each fallback must be text its rule accepts.
const SettingRule kSettingRules[] = {
    {"port", "9999", TakePort},
    {"desc", "Local", TakeDesc},
    {"ip", "0.0.0.0", TakeIp},
    {"timeout", "-1", TakeTimeout},
    {"deliver_wait", RPCWIRE_STR(RPCWIRE_DELIVER_WAIT_DEFAULT_MS), TakeDeliverWait},
    {"tls", "off", TakeTls},
    {"tls_cert", "", TakeTlsCert},
    {"tls_key", "", TakeTlsKey},
    {"tls_ca", "", TakeTlsCa},
    {"tls_client", "none", TakeTlsClient},
};
// Other files see the array without its size, so the count has to be computed here.
const size_t kSettingRuleCount = sizeof kSettingRules / sizeof kSettingRules[0];

// The recorded reason comes before the missing-file checks because a bad tls_client is stored as
// 2; without a CA it would otherwise be reported as "required", which nobody wrote.
std::string TlsSettingsProblem(const SettingValues& values) {
  if (!values.tls) return "";
  if (!values.tls_unusable.empty()) return values.tls_unusable;
  if (values.tls_cert.empty()) return "tls = on needs tls_cert, the proxy's certificate";
  if (values.tls_key.empty()) return "tls = on needs tls_key, the key of tls_cert";
  if (values.tls_client != 0 && values.tls_ca.empty()) {
    return std::string("tls_client = ") + (values.tls_client == 1 ? "optional" : "required") +
           " needs tls_ca, the CA bundle client certificates must chain to";
  }
  return "";
}

std::string CertificateDatesProblem(const std::string& path, bool known, int64_t not_before,
                                    int64_t not_after, int64_t now) {
  // Must come first: without known dates the caller passes zeros, which would read as expired in
  // 1970.
  if (!known) {
    return "the TLS engine does not tell the validity of certificate file " + path +
           " (an engine older than this library?)";
  }
  // Both ends of the period are inclusive: a certificate still holds at the very second of
  // not_after.
  if (now > not_after) return "certificate file " + path + " expired on " + UtcText(not_after);
  if (now < not_before) {
    return "certificate file " + path + " is valid only from " + UtcText(not_before);
  }
  return "";
}

std::string IgnoredTlsKeysWarning(const SettingValues& values,
                                  const std::vector<std::string>& set) {
  if (values.tls || set.empty()) return "";
  std::string keys;
  for (size_t i = 0; i < set.size(); ++i) {
    // Joins as "a", "a and b" or "a, b and c".
    keys += (i == 0 ? "" : i + 1 == set.size() ? " and " : ", ") + set[i];
  }
  return "tls is off, so " + keys + (set.size() == 1 ? " is" : " are") +
         " ignored: the proxy listens without TLS";
}

// `lines` brings its own "line" or "lines", and ReadSettings puts "setting " in front of the
// sentence.
std::string RepeatedKeyWarning(const std::string& key, const std::string& lines) {
  return key + " is repeated on " + lines + " of section [proxy]; only its first line counts";
}

}  // namespace proxy
}  // namespace rpcwire
