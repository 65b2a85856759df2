// The trace sink: formats one line per call and appends it to the journal file or stderr.
#include "journal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "journal_os.h"

namespace journal {
namespace {

// Errors and warnings: a program that starts a proxy must not find every frame on its stderr.
constexpr int kDefaultLevel = 2;

// Where lines go. Destroyed when the library is unloaded (rpcwire waits for traces in flight
// before it unloads the library), so unloading gives back the file and the memory.
struct Sink {
  ~Sink() {
    // Taken so the last writer's work is ordered before the teardown, whichever thread it was.
    std::lock_guard<std::mutex> lock(mu);
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    path.clear();
    path.shrink_to_fit();
  }
  std::mutex mu;
  std::string path;           // guarded by mu: the JOURNAL_FILE value that `file` belongs to
  std::FILE* file = nullptr;  // guarded by mu: open for appending, or null
};

Sink& sink() {
  static Sink s;
  return s;
}

// JOURNAL_LEVEL as a whole decimal number; anything else leaves the default, so a typo never
// silences the errors.
int MaxLevel() {
  const char* env = std::getenv("JOURNAL_LEVEL");
  if (env == nullptr || env[0] == '\0') return kDefaultLevel;
  char* end = nullptr;
  long value = std::strtol(env, &end, 10);
  if (*end != '\0' || value < -1000000 || value > 1000000) return kDefaultLevel;
  return static_cast<int>(value);
}

// "YYYY-MM-DD HH:MM:SS.mmm L<level> T<thread> <text>\n", with line breaks inside the text turned
// into spaces: one call is one line, whatever a caller passes.
std::string FormatLine(int level, const char* text) {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  if (!LocalTime(secs, &tm)) tm = std::tm{};
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  std::string line = stamp;
  line += " L" + std::to_string(level) + " T" + std::to_string(ThreadId()) + " ";
  size_t start = line.size();
  line += text;
  for (size_t i = start; i < line.size(); ++i) {
    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
  }
  line += '\n';
  return line;
}

// The stream for the current JOURNAL_FILE, reopened when the variable changed. Caller holds mu.
std::FILE* Stream(Sink& s) {
  const char* env = std::getenv("JOURNAL_FILE");
  const std::string want = env == nullptr ? "" : env;
  if (want != s.path || (s.file == nullptr && !want.empty())) {
    if (s.file != nullptr) std::fclose(s.file);
    s.file = nullptr;
    s.path = want;
    // Binary append: every write lands at the end, also when other processes append too, and
    // line endings stay as written. A failed open is retried on the next call.
    if (!want.empty()) s.file = std::fopen(want.c_str(), "ab");
    // Unbuffered, so a line of any length goes out in a single write and is never split around
    // a buffer boundary, where another process's line could land in the middle.
    if (s.file != nullptr) std::setvbuf(s.file, nullptr, _IONBF, 0);
  }
  return want.empty() ? stderr : s.file;
}

}  // namespace
}  // namespace journal

using namespace journal;

extern "C" JOURNAL_API int traces(int level, const char* text) {
  if (text == nullptr) return ERR_FAILED;
  try {
    const bool kept = level <= MaxLevel();
    if (text[0] == '\0') return kept ? JOURNAL_LEVEL_KEPT : 0;  // the level query
    if (!kept) return 0;
    Sink& s = sink();
    // The time is taken under the lock, so the lines of the file are in time order.
    std::lock_guard<std::mutex> lock(s.mu);
    std::FILE* out = Stream(s);
    if (out == nullptr) return ERR_FAILED;
    const std::string line = FormatLine(level, text);
    // One write per line keeps lines whole. Nothing waits in a buffer, so a crash right after
    // an error line does not lose it; the flush only matters for a buffered stderr.
    bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    ok = std::fflush(out) == 0 && ok;
    return ok ? 0 : ERR_FAILED;
  } catch (...) {
    return ERR_FAILED;
  }
}
