// How each of the proxy's settings is taken, and what is used instead of a value that cannot be.
#include "proxy/setting_rules.h"

#include <cerrno>
#include <cstdlib>

#include "osbase.h"
#include "rpcwire_proxy.h"

namespace rpcwire {
namespace proxy {
namespace {

constexpr size_t kDescFieldSize = sizeof(ProxyInfo{}.desc);

// A decimal value kept in its low 16 bits, as the settings hold ports and timeouts.
uint16_t Low16(const std::string& text) {
  return static_cast<uint16_t>(std::strtoll(text.c_str(), nullptr, 10) & 0xFFFF);
}

// True for a whole decimal number in [min, max], with an optional sign.
bool IsNumberIn(const std::string& text, long long min, long long max) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && v >= min && v <= max;
}

std::string TakePort(const std::string& text, SettingValues* out) {
  out->port = Low16(text);
  if (IsNumberIn(text, 1, 65535)) return "";
  return "port = " + text + " is not a port number (1-65535); using " + std::to_string(out->port) +
         (out->port == 0 ? ", on which the proxy does not start" : "");
}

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

std::string TakeTimeout(const std::string& text, SettingValues* out) {
  if (get_str_type(text.c_str(), 0) != 1) {
    out->timeout = Low16("-1");
    return "timeout = " + text + " is not a number; using -1 (never resend)";
  }
  out->timeout = Low16(text);
  if (IsNumberIn(text, -1, 65535)) return "";
  return "timeout = " + text + " does not fit in 16 bits; using " + std::to_string(out->timeout);
}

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

#define RPCWIRE_STR2(x) #x
#define RPCWIRE_STR(x) RPCWIRE_STR2(x)

}  // namespace

const SettingRule kSettingRules[] = {
    {"port", "9999", TakePort},
    {"desc", "Local", TakeDesc},
    {"ip", "0.0.0.0", TakeIp},
    {"timeout", "-1", TakeTimeout},
    {"deliver_wait", RPCWIRE_STR(RPCWIRE_DELIVER_WAIT_DEFAULT_MS), TakeDeliverWait},
};
const size_t kSettingRuleCount = sizeof kSettingRules / sizeof kSettingRules[0];

std::string RepeatedKeyWarning(const std::string& key, const std::string& lines) {
  return key + " is repeated on " + lines + " of section [proxy]; only its first line counts";
}

}  // namespace proxy
}  // namespace rpcwire
