// The test trace sink behind TraceCapture.
#include "trace_capture.h"

#include <mutex>

#include "trace/trace.h"

namespace testsupport {
namespace {
std::mutex g_mutex;
std::vector<TraceLine>* g_lines = nullptr;  // guarded by g_mutex
int g_result = 0;                           // guarded by g_mutex

// Runs on whichever thread traces, hence the lock. The text is copied into the line, so it
// outlives the caller's buffer.
int Sink(int level, const char* text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_lines != nullptr) g_lines->push_back(TraceLine{level, text});
  return g_result;
}
}  // namespace

TraceCapture::TraceCapture() {
  {
    // The list must exist before the sink goes in, and the lock ends with this block, so it is not
    // held during the call into the tracer.
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines = new std::vector<TraceLine>();
    g_result = 0;
  }
  rpcwire::SetTraceSink(Sink);
}

TraceCapture::~TraceCapture() {
  // Removed before the list goes; a Sink call that still gets the lock afterwards finds null and
  // drops its line.
  rpcwire::SetTraceSink(nullptr);
  std::lock_guard<std::mutex> guard(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<TraceLine> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  // A copy, so the caller can walk it while other threads go on tracing.
  return g_lines != nullptr ? *g_lines : std::vector<TraceLine>{};
}

int TraceCapture::Count(const std::string& needle, int level) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  int n = 0;
  if (g_lines == nullptr) return 0;
  for (const TraceLine& l : *g_lines) {
    if ((level < 0 || l.level == level) && l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_lines != nullptr) g_lines->clear();
}

void TraceCapture::SetResult(int result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_result = result;
}

}  // namespace testsupport
