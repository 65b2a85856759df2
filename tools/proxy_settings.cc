// Reading the proxy's settings file the way the settings library does, but saying what is wrong.
#include "proxy_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "cli.h"
#include "kvstore.h"
#include "os.h"
#include "proxy/setting_rules.h"

namespace rpcwire_cli {
namespace {
namespace rp = rpcwire::proxy;
constexpr const char* kSection = "proxy";
const char* const kTlsClientModes[] = {"none", "optional", "required"};

std::string Trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return s.substr(begin, end - begin);
}

bool HasControl(const std::string& s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool IsComment(const std::string& t) {
  return !t.empty() && (t[0] == ';' || t[0] == '#');
}

// A line or key quoted in a message: a long one is cut, so the message stays one short line.
std::string Shorten(const std::string& text) {
  return text.size() <= 80 ? text : text.substr(0, 80) + "...";
}

[[noreturn]] void Refuse(const std::string& path, const std::string& reason) {
  throw Failure{kExitProxyStart, "settings file '" + path + "': " + reason};
}
}  // namespace

std::string SettingsPath(const std::string& config, bool* named) {
  *named = true;
  if (!config.empty()) return config;
  const char* env = std::getenv("KVSTORE_FILE");
  if (env != nullptr && env[0] != '\0') return env;
  *named = false;
#if defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  if (appdata != nullptr && appdata[0] != '\0')
    return std::string(appdata) + "\\rpcwire\\rpcwire.ini";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') return std::string(xdg) + "/rpcwire/rpcwire.ini";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/rpcwire/rpcwire.ini";
#endif
  return "";
}

ProxySettings ReadProxySettings(const std::string& path, bool named) {
  ProxySettings s;
  if (path.empty()) return s;
  std::string text, error;
  switch (ReadSmallFile(path, KVSTORE_MAX_FILE_SIZE, &text, &error)) {
    case ReadOutcome::kRead:
      break;
    case ReadOutcome::kMissing:
      if (!named) return s;  // no settings of the user's own: the defaults
      Refuse(path, std::string("cannot be read: ") + std::strerror(ENOENT));
    case ReadOutcome::kDirectory:
      Refuse(path, "is a directory");
    case ReadOutcome::kNotRegular:
      Refuse(path, "is not a regular file (a pipe or a device?)");
    case ReadOutcome::kTooLarge:
      Refuse(path, "is larger than 1 MiB, the most the settings library reads");
    case ReadOutcome::kFailed:
      Refuse(path, "cannot be read: " + error);
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  // The lines are checked here, so that nothing the library would skip goes unsaid; the values
  // are then taken through the library itself, so that they are exactly what it reads.
  std::string section;
  std::unordered_map<std::string, std::vector<size_t>> lines_of;  // [proxy]'s keys, by line
  std::vector<std::string> order;                                 // [proxy]'s keys, first seen
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    std::string raw = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string where = "line " + std::to_string(number);
    if (HasControl(raw)) Refuse(path, where + " holds control characters (is it a text file?)");
    const std::string t = Trim(raw);
    if (t.empty() || IsComment(t)) continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      const std::string rest = close == std::string::npos ? "" : Trim(t.substr(close + 1));
      if (close == std::string::npos || Trim(t.substr(1, close - 1)).empty() ||
          (!rest.empty() && !IsComment(rest))) {
        Refuse(path, where + " is not a section header like [proxy]: " + Shorten(t));
      }
      section = Trim(t.substr(1, close - 1));
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos || Trim(t.substr(0, eq)).empty()) {
      Refuse(path, where + " is neither [section], key = value nor a comment: " + Shorten(t));
    }
    if (section != kSection) continue;
    const std::string key = Trim(t.substr(0, eq));
    std::vector<size_t>& lines = lines_of[key];
    if (lines.empty()) order.push_back(key);
    lines.push_back(number);
  }

  const std::string prefix = path + ": ";
  rp::SettingValues values;
  std::vector<std::string> tls_keys_set;
  for (size_t i = 0; i < rp::kSettingRuleCount; ++i) {
    const rp::SettingRule& rule = rp::kSettingRules[i];
    const char* value = get_cfg(path.c_str(), kSection, rule.key);
    const std::string warning = rule.take(value != nullptr ? value : rule.fallback, &values);
    if (!warning.empty()) s.warnings.push_back(prefix + warning);
    if (value != nullptr && std::strncmp(rule.key, "tls_", 4) == 0)
      tls_keys_set.push_back(rule.key);
  }
  const std::string ignored = rp::IgnoredTlsKeysWarning(values, tls_keys_set);
  if (!ignored.empty()) s.tls_ignored = prefix + ignored;
  s.ip = values.ip;
  s.port = values.port;
  s.desc = values.desc;
  s.timeout = values.timeout;
  s.deliver_wait = values.deliver_wait_ms;
  s.tls = values.tls;
  s.tls_cert = values.tls_cert;
  s.tls_key = values.tls_key;
  s.tls_ca = values.tls_ca;
  s.tls_client = values.tls_client;
  s.tls_unusable = values.tls_unusable;
  const char* allow = get_cfg(path.c_str(), kSection, rp::kAllowKey);
  s.allow = allow != nullptr ? allow : "";

  // A file of many unknown keys is named in a few lines, not in one line for each.
  constexpr size_t kMaxUnknownNamed = 20;
  size_t unknown = 0;
  for (const std::string& key : order) {
    bool known = key == rp::kAllowKey;
    for (size_t i = 0; i < rp::kSettingRuleCount && !known; ++i)
      known = key == rp::kSettingRules[i].key;
    if (!known) {
      if (++unknown <= kMaxUnknownNamed) {
        s.warnings.push_back(prefix + "unknown key '" + Shorten(key) + "' in [proxy] ignored");
      }
      continue;
    }
    const std::vector<size_t>& lines = lines_of[key];
    if (lines.size() < 2) continue;
    std::string list = lines.size() == 2 ? "line " : "lines ";
    for (size_t i = 1; i < lines.size() && i <= 8; ++i) {
      list += (i == 1 ? "" : ", ") + std::to_string(lines[i]);
    }
    if (lines.size() > 9) list += ", ...";
    s.warnings.push_back(prefix + rp::RepeatedKeyWarning(key, list));
  }
  if (unknown > kMaxUnknownNamed) {
    s.warnings.push_back(prefix + std::to_string(unknown - kMaxUnknownNamed) +
                         " more unknown keys in [proxy] ignored");
  }
  return s;
}

void WriteProxySettings(const std::string& path, const ProxySettings& settings) {
  // Written through the settings library, which quotes what must be quoted to read back whole.
  const char* header =
      "; the settings this run of `rpcwire proxy` uses, checked and with the command line's\n"
      "; overrides; removed when it stops\n";
  bool ok = files_writes(path.c_str(), header) == 0;
  const std::pair<const char*, std::string> entries[] = {
      {"ip", settings.ip},
      {"port", std::to_string(settings.port)},
      {"desc", settings.desc},
      {"timeout", std::to_string(settings.timeout)},
      {"deliver_wait", std::to_string(settings.deliver_wait)},
      {rp::kAllowKey, settings.allow},
      {"tls", settings.tls ? "on" : "off"},
      {"tls_cert", settings.tls_cert},
      {"tls_key", settings.tls_key},
      {"tls_ca", settings.tls_ca},
      {"tls_client", kTlsClientModes[settings.tls_client]},
  };
  for (const auto& e : entries) {
    // An empty list or file name is left out: the library takes a missing key for "not given".
    // The TLS keys go only with TLS on: with it off the library would only warn of them again.
    const bool tls_key = std::strncmp(e.first, "tls_", 4) == 0;
    const bool optional = std::strcmp(e.first, rp::kAllowKey) == 0 || tls_key;
    if ((optional && e.second.empty()) || (tls_key && !settings.tls)) continue;
    ok = ok && modify_cfg(path.c_str(), kSection, e.first, e.second.c_str()) == 0;
  }
  if (!ok) throw Failure{kExitFile, "cannot write '" + path + "'"};
}

}  // namespace rpcwire_cli
