// write_trace and its process-wide sink.
#include "trace/trace.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "journal.h"
#include "rpcwire.h"

namespace rpcwire {
namespace {
// Written by the proxy start and stop only; every thread reads it, so it is atomic.
std::atomic<TraceSink> g_sink{nullptr};
// Calls into the sink under way. The sink lives in a library that the proxy stop unloads, so
// the stop waits for these to end after it has removed the sink.
std::atomic<int> g_in_flight{0};
// The highest level worth formatting; relaxed is enough, a trace racing a change may go either way.
std::atomic<int> g_max_level{INT_MAX};
constexpr int kTraceBufferSize = 1024;
constexpr int kHighestLevelInUse = TRACE_DETAIL;
}  // namespace

void SetTraceSink(TraceSink sink) {
  // Sequentially consistent on both sides (this store and the load of g_in_flight below; the
  // increment and the second load of the sink in write_trace): either a tracing thread sees the
  // sink gone, or this thread sees that thread counted and waits for it.
  g_max_level.store(INT_MAX, std::memory_order_relaxed);
  g_sink.store(sink);
  if (sink != nullptr) return;
  // The caller is about to unload the sink's library: no call may still be inside it.
  for (int spins = 0; g_in_flight.load() != 0; ++spins) {
    if (spins < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
TraceSink GetTraceSink() {
  return g_sink.load(std::memory_order_acquire);
}

void LearnTraceLevel() {
  const TraceSink sink = g_sink.load();
  if (sink == nullptr) return;
  int max = INT_MAX;
  // The journal keeps every level up to its limit, so the first level it drops sets the bound.
  if (sink(TRACE_ERROR, "") == JOURNAL_LEVEL_KEPT) {
    max = TRACE_ERROR;
    while (max < kHighestLevelInUse && sink(max + 1, "") == JOURNAL_LEVEL_KEPT) ++max;
    if (max == kHighestLevelInUse) max = INT_MAX;
  }
  g_max_level.store(max, std::memory_order_relaxed);
}

int TraceLevel() {
  return g_max_level.load(std::memory_order_relaxed);
}

}  // namespace rpcwire

namespace {
// Counts one call into the sink for its lifetime (see g_in_flight).
class InFlight {
 public:
  InFlight() { rpcwire::g_in_flight.fetch_add(1); }
  ~InFlight() { rpcwire::g_in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};
}  // namespace

int write_trace(int level, const char* file, int line, const char* function, const char* format,
                ...) {
  // The cheap test first: without a sink a trace costs this one load.
  if (level < 0 || format == nullptr || rpcwire::GetTraceSink() == nullptr) return ERR_FAILED;
  if (level > rpcwire::TraceLevel()) return 0;
  InFlight counted;
  rpcwire::TraceSink sink = rpcwire::g_sink.load();
  if (sink == nullptr) return ERR_FAILED;

  char text[rpcwire::kTraceBufferSize] = {};
  const int room_total = rpcwire::kTraceBufferSize - 1;  // the last byte always stays 0
  int pos = 0;
  if (file != nullptr && level <= rpcwire::TRACE_WARNING) {
    pos = std::snprintf(text, sizeof text, "File:%s %s(Line:%d) ", file,
                        function != nullptr ? function : "", line);
    if (pos < 0 || pos >= room_total) return ERR_FAILED;
  }
  const int room = room_total - pos;
  va_list args;
  va_start(args, format);
  // room + 1 bytes include the terminator, so n > room means the text did not fit.
  const int n = std::vsnprintf(text + pos, static_cast<size_t>(room) + 1, format, args);
  va_end(args);
  if (n <= 0 || n > room) return ERR_FAILED;
  return sink(level, text);
}
