// Reading the proxy's settings file the way the settings library does, but saying what is wrong.
#include "proxy_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "os.h"

namespace rpcwire_cli {
namespace {
constexpr size_t kMaxLine = 4096;  // the settings library reads no longer line
constexpr size_t kMaxDesc = 31;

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
  if (IsDirectory(path)) Refuse(path, "is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (e == ENOENT && !named) return s;  // no settings of the user's own: the defaults
    Refuse(path, std::string("cannot be read: ") + std::strerror(e));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) Refuse(path, "cannot be read");
  std::string text = content.str();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  std::string section;
  std::vector<std::pair<std::string, std::string>> entries;  // of [proxy], first one counts
  std::istringstream lines(text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string where = "line " + std::to_string(number);
    if (raw.size() > kMaxLine) Refuse(path, where + " is longer than 4096 bytes");
    if (HasControl(raw)) Refuse(path, where + " holds control characters (is it a text file?)");
    const std::string t = Trim(raw);
    if (t.empty() || IsComment(t)) continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      const std::string rest = close == std::string::npos ? "" : Trim(t.substr(close + 1));
      if (close == std::string::npos || Trim(t.substr(1, close - 1)).empty() ||
          (!rest.empty() && !IsComment(rest))) {
        Refuse(path, where + " is not a section header like [proxy]: " + t);
      }
      section = Trim(t.substr(1, close - 1));
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos || Trim(t.substr(0, eq)).empty()) {
      Refuse(path, where + " is neither [section], key = value nor a comment: " + t);
    }
    if (section != "proxy") continue;
    const std::string key = Trim(t.substr(0, eq));
    bool seen = false;
    for (const auto& e : entries) seen = seen || e.first == key;
    if (!seen) entries.emplace_back(key, Trim(t.substr(eq + 1)));
  }

  const std::string prefix = path + ": ";
  for (const auto& e : entries) {
    const std::string& key = e.first;
    const std::string& value = e.second;
    long long n = 0;
    if (key == "port") {
      if (ParseInt(value, 1, 65535, &n) && value.find_first_of("xX") == std::string::npos) {
        s.port = static_cast<uint16_t>(n);
      } else {
        s.warnings.push_back(prefix + "port = " + value +
                             " is not a port number (1-65535); using " + std::to_string(s.port));
      }
    } else if (key == "ip") {
      if (IsIpv4(value)) {
        s.ip = value;
      } else {
        // An address that was meant but mistyped must not open the proxy to every interface.
        s.warnings.push_back(prefix + "ip = " + value +
                             " is not a dotted IPv4 address; using 127.0.0.1 (this host only)");
        s.ip = "127.0.0.1";
      }
    } else if (key == "desc") {
      if (value.size() <= kMaxDesc) {
        s.desc = value;
      } else {
        s.warnings.push_back(prefix + "desc has " + std::to_string(value.size()) +
                             " characters, more than 31; using " + s.desc);
      }
    } else if (key == "timeout") {
      if (ParseInt(value, -1, 65535, &n) && value.find_first_of("xX") == std::string::npos) {
        s.timeout = static_cast<int>(n);
      } else {
        s.warnings.push_back(prefix + "timeout = " + value +
                             " is not -1 or a number of milliseconds up to 65535; using -1");
      }
    } else if (key == "deliver_wait") {
      if (ParseInt(value, 1, RPCWIRE_DELIVER_WAIT_MAX_MS, &n) &&
          value.find_first_of("xX") == std::string::npos) {
        s.deliver_wait = static_cast<int>(n);
      } else {
        s.warnings.push_back(prefix + "deliver_wait = " + value +
                             " is not a number of milliseconds (1-" +
                             std::to_string(RPCWIRE_DELIVER_WAIT_MAX_MS) + "); using " +
                             std::to_string(s.deliver_wait));
      }
    } else if (key == "allow") {
      s.allow = value;  // checked by the command with the library's own parser
    } else {
      s.warnings.push_back(prefix + "unknown key '" + key + "' in [proxy] ignored");
    }
  }
  return s;
}

void WriteProxySettings(const std::string& path, const ProxySettings& settings) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "; the settings this run of `rpcwire proxy` uses, checked and with the command line's\n"
      << "; overrides; removed when it stops\n"
      << "[proxy]\n"
      << "ip = " << settings.ip << "\n"
      << "port = " << settings.port << "\n"
      << "desc = " << settings.desc << "\n"
      << "timeout = " << settings.timeout << "\n";
  out << "deliver_wait = " << settings.deliver_wait << "\n";
  if (!settings.allow.empty()) out << "allow = " << settings.allow << "\n";
  out.close();
  if (!out) throw Failure{kExitFile, "cannot write '" + path + "'"};
}

}  // namespace rpcwire_cli
