// kvstore's exported functions: a cache of INI files kept in step with the disk.
#include "kvstore.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ini_file.h"
#include "kvstore_os.h"

namespace kvstore {
namespace {

// Settings files are small; anything larger is not read (get gives null) and never overwritten
// (modify fails), since a partial read written back would lose the rest of the file.
constexpr uint64_t kMaxFileSize = KVSTORE_MAX_FILE_SIZE;

struct Cached {
  IniFile ini;
  FileStamp stamp;  // of the version that ini holds
};

// All state, under one lock. Never destroyed: its strings must outlive every caller, including
// threads that still read settings while the process exits.
struct State {
  std::mutex mu;
  std::map<std::string, Cached> files;  // guarded by mu; by path as the caller spelt it
  // Guarded by mu. Every string handed out, once per distinct text, so repeated reads do not
  // grow it; a set never moves its elements, so the pointers stay valid.
  std::set<std::string, std::less<>> strings;
  // Guarded by mu. Stands in for a missing file that was never cached: reading a file that does
  // not exist leaves nothing for files_save to write back.
  Cached absent;
};

// Destroyed when the library is unloaded: the strings handed out live exactly as long as the
// library, and unloading gives their memory back.
State& state() {
  static State s;
  return s;
}

const char* Intern(State& s, const std::string& text) {
  return s.strings.insert(text).first->c_str();
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char buf[16384];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    if (out->size() > kMaxFileSize) {
      ok = false;
      break;
    }
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// The cached file, re-read first when the disk holds another version. Null when the file cannot
// be read (too large, not a regular file, unreadable), with the reason in *why when given. A
// missing file reads as empty.
Cached* Fresh(State& s, const std::string& path, std::string* why = nullptr) {
  // The stamp is taken before the read: a change made during the read then shows up next time.
  FileStamp stamp = StatFile(path);
  auto it = s.files.find(path);
  if (it != s.files.end() && it->second.stamp == stamp) return &it->second;
  std::string text;
  switch (stamp.kind) {
    case FileStamp::Kind::kMissing:
      if (it == s.files.end()) {
        s.absent.ini.Parse("");
        return &s.absent;
      }
      break;
    case FileStamp::Kind::kOther:
      if (why != nullptr) *why = "the file '" + path + "' is not a regular file";
      return nullptr;
    case FileStamp::Kind::kRegular:
      if (stamp.size > kMaxFileSize) {
        if (why != nullptr) *why = "the file '" + path + "' is larger than 1 MiB";
        return nullptr;
      }
      if (!ReadSmallFile(path, &text)) {
        if (why != nullptr) *why = "the file '" + path + "' cannot be read (or grew past 1 MiB)";
        return nullptr;
      }
      break;
  }
  Cached& c = s.files[path];
  c.ini.Parse(text);
  c.stamp = stamp;
  return &c;
}

// The answer to a question about a key (see kvstore.h): "=key" asks why its value cannot be
// known, "==key" which lines repeat it. Null when all is well.
const char* Question(State& s, const std::string& path, const char* section, const char* q) {
  const bool repeats = q[1] == '=';
  const std::string key = q + (repeats ? 2 : 1);
  std::string why;
  Cached* c = Fresh(s, path, &why);
  if (c == nullptr) return repeats ? nullptr : Intern(s, why);
  if (repeats) {
    const std::vector<size_t> lines = c->ini.Repeats(section, key);
    if (lines.empty()) return nullptr;
    std::string text = lines.size() == 1 ? "line " : "lines ";
    for (size_t i = 0; i < lines.size() && i < 8; ++i) {
      text += (i == 0 ? "" : ", ") + std::to_string(lines[i]);
    }
    if (lines.size() > 8) text += ", ...";
    return Intern(s, text);
  }
  why = c->ini.Unreadable(section, key);
  return why.empty() ? nullptr : Intern(s, why);
}

// Writes ini to path and makes it the cached version.
bool Store(State& s, const std::string& path, IniFile ini) {
  std::string text = ini.Serialize();
  if (text.size() > kMaxFileSize || !ReplaceAtomically(path, text)) return false;
  Cached& c = s.files[path];
  c.ini = std::move(ini);
  c.stamp = StatFile(path);
  return true;
}

const char* Get(const std::string& path, const char* section, const char* key) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (key[0] == '=') return Question(s, path, section, key);
  Cached* c = Fresh(s, path);
  if (c == nullptr) return nullptr;
  const std::string* value = c->ini.Get(section, key);
  return value == nullptr ? nullptr : Intern(s, *value);
}

int Modify(const std::string& path, const char* section, const char* key, const char* value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Cached* c = Fresh(s, path);
  if (c == nullptr) return ERR_FAILED;
  // Edit a copy: when the save fails, the cache still matches the disk.
  IniFile edited = c->ini;
  if (!edited.Set(section, key, value)) return ERR_FAILED;
  return Store(s, path, std::move(edited)) ? 0 : ERR_FAILED;
}

std::string SystemPath() {
  const char* env = std::getenv("KVSTORE_FILE");
  if (env != nullptr && env[0] != '\0') return env;
  return DefaultConfigPath();
}

}  // namespace
}  // namespace kvstore

using namespace kvstore;

extern "C" KVSTORE_API int files_writes(const char* file, const char* text) {
  if (file == nullptr || file[0] == '\0' || text == nullptr) return ERR_FAILED;
  try {
    IniFile ini;
    ini.Parse(text);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // The text goes out exactly as given, not as the parser would write it back.
    std::string content(text);
    if (content.size() > kMaxFileSize || !ReplaceAtomically(file, content)) return ERR_FAILED;
    Cached& c = s.files[file];
    c.ini = std::move(ini);
    c.stamp = StatFile(file);
    return 0;
  } catch (...) {
    return ERR_FAILED;
  }
}

extern "C" KVSTORE_API int files_save(const char* file) {
  if (file == nullptr || file[0] == '\0') return ERR_FAILED;
  try {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.files.find(file);
    if (it == s.files.end()) return ERR_FAILED;  // never read or changed: nothing to write back
    return Store(s, file, it->second.ini) ? 0 : ERR_FAILED;
  } catch (...) {
    return ERR_FAILED;
  }
}

extern "C" KVSTORE_API const char* get_cfg(const char* file, const char* section, const char* key) {
  if (file == nullptr || file[0] == '\0' || section == nullptr || key == nullptr) return nullptr;
  try {
    return Get(file, section, key);
  } catch (...) {
    return nullptr;
  }
}

extern "C" KVSTORE_API int modify_cfg(const char* file, const char* section, const char* key,
                                      const char* value) {
  if (file == nullptr || file[0] == '\0' || section == nullptr || key == nullptr ||
      value == nullptr) {
    return ERR_FAILED;
  }
  try {
    return Modify(file, section, key, value);
  } catch (...) {
    return ERR_FAILED;
  }
}

extern "C" KVSTORE_API const char* get_sys_cfg(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  try {
    std::string path = SystemPath();
    return path.empty() ? nullptr : Get(path, section, key);
  } catch (...) {
    return nullptr;
  }
}

extern "C" KVSTORE_API int modify_sys_cfg(const char* section, const char* key, const char* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return ERR_FAILED;
  try {
    std::string path = SystemPath();
    if (path.empty()) return ERR_FAILED;
    // The per-user directory does not exist before the first setting is saved.
    MakeDirs(DirName(path));
    return Modify(path, section, key, value);
  } catch (...) {
    return ERR_FAILED;
  }
}

extern "C" KVSTORE_API const char* get_log_path(void) {
  try {
    std::string path = SystemPath();
    if (path.empty()) return nullptr;
    const char* configured = Get(path, "system", "log_path");
    if (configured != nullptr && configured[0] != '\0') return configured;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return Intern(s, DirName(path));
  } catch (...) {
    return nullptr;
  }
}
