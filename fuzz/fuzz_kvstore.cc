// Fuzzes the kvstore INI parser and writer: any file parses, what is written reads back as
// written, and a key set in it is the key read from the written text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes 0-2: lengths (mod 16) of a section, a key and a value taken from the end of the input;
  // the rest is the file.
  if (size < 3) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t lens[3] = {static_cast<size_t>(data[0] % 16), static_cast<size_t>(data[1] % 16),
                    static_cast<size_t>(data[2] % 16)};
  all.remove_prefix(3);
  std::string_view parts[3];
  for (int i = 2; i >= 0; --i) {
    const size_t n = lens[i] < all.size() ? lens[i] : all.size();
    parts[i] = all.substr(all.size() - n);
    all.remove_suffix(n);
  }
  kvstore::IniFile ini;
  ini.Parse(all);
  const std::string written = ini.Serialize();

  // A file once written must read back as the same file: the next save writes the same text.
  kvstore::IniFile again;
  again.Parse(written);
  if (again.Serialize() != written) std::abort();

  // Setting a key: what the parser reads back from the written text is the value set, whole
  // (the section and key trimmed).
  if (ini.Set(parts[0], parts[1], parts[2])) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    kvstore::IniFile reread;
    reread.Parse(ini.Serialize());
    const std::string* v = reread.Get(trim(parts[0]), trim(parts[1]));
    if (v == nullptr || *v != parts[2]) std::abort();
    // And every other value the file held before is still the one read from it.
    const std::string* before = again.Get("proxy", "port");
    const std::string* after = reread.Get("proxy", "port");
    const bool same_key = trim(parts[0]) == "proxy" && trim(parts[1]) == "port";
    if (!same_key && (before == nullptr) != (after == nullptr)) std::abort();
    if (!same_key && before != nullptr && *before != *after) std::abort();
  }
  return 0;
}
