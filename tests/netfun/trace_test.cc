// write_trace: prefix rules, dropping rules and the sink's result.
#include <gtest/gtest.h>

#include <string>

#include "rpcwire.h"
#include "trace/trace.h"
#include "trace_capture.h"

using testsupport::TraceCapture;

namespace {
int g_calls = 0;
int CountingSink(int, const char*) {
  return ++g_calls;
}
}  // namespace

TEST(Trace, WithoutSinkNothingIsCalledAndResultIsFailed) {
  rpcwire::SetTraceSink(nullptr);
  EXPECT_EQ(write_trace(1, "netfun", 10, "F", "x %d", 1), ERR_FAILED);
  g_calls = 0;
  rpcwire::SetTraceSink(CountingSink);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "y"), 1);  // the sink's own result comes back
  rpcwire::SetTraceSink(nullptr);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "y"), ERR_FAILED);
  EXPECT_EQ(g_calls, 1);
}

TEST(Trace, PrefixOnlyForErrorsAndWarningsWithAFile) {
  struct Case {
    int level;
    const char* file;
    std::string expected;
  } cases[] = {
      {1, "netfun", "File:netfun CNetFun::PushParam(Line:233) msg 7"},
      {2, "proxy", "File:proxy CNetFun::PushParam(Line:233) msg 7"},
      {5, "netfun", "msg 7"},
      {1, nullptr, "msg 7"},
      {0, "netfun", "File:netfun CNetFun::PushParam(Line:233) msg 7"},
  };
  for (const Case& c : cases) {
    TraceCapture capture;
    write_trace(c.level, c.file, 233, "CNetFun::PushParam", "msg %d", 7);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.level;
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, c.expected);
  }
}

TEST(Trace, DropsWholeTracesThatCannotBeSentAsTheyAre) {
  TraceCapture capture;
  capture.SetResult(42);
  const std::string prefix = "File:netfun F(Line:1) ";
  const std::string fits(1023 - prefix.size(), 'a');
  EXPECT_EQ(write_trace(1, "netfun", 1, "F", "%s", fits.c_str()), 42);
  const std::string too_long = fits + "b";
  EXPECT_EQ(write_trace(1, "netfun", 1, "F", "%s", too_long.c_str()), ERR_FAILED);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "%s", ""), ERR_FAILED);  // empty text
  EXPECT_EQ(write_trace(-1, nullptr, 0, nullptr, "negative level"), ERR_FAILED);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, nullptr), ERR_FAILED);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, prefix + fits);
}
