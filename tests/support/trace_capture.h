// A trace sink for tests: installs itself while alive and keeps every line the code under test
// traced.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct TraceLine {
  int level;
  std::string text;
};

class TraceCapture {
 public:
  TraceCapture();   // installs the sink (one capture at a time)
  ~TraceCapture();  // removes it
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<TraceLine> Lines() const;
  // Lines whose text contains `needle` (at `level`, or any level for -1).
  int Count(const std::string& needle, int level = -1) const;
  bool Has(const std::string& needle, int level = -1) const { return Count(needle, level) > 0; }
  void Clear();
  // Makes the sink answer with `result` (what write_trace then returns).
  void SetResult(int result);
};

}  // namespace testsupport
