// write_trace: prefix rules, dropping rules and the sink's result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "journal.h"
#include "rpcwire.h"
#include "trace/trace.h"
#include "trace_capture.h"

using testsupport::TraceCapture;

namespace {
int g_calls = 0;
int CountingSink(int, const char*) {
  return ++g_calls;
}

// A sink that knows no level query: it answers 0, as it does for every line.
int PlainSink(int, const char*) {
  ++g_calls;
  return 0;
}

// A sink that keeps the levels up to g_keep and answers the level query as the journal does.
int g_keep = 0;
int g_lines = 0;
int QueryingSink(int level, const char* text) {
  if (text[0] == '\0') return level <= g_keep ? JOURNAL_LEVEL_KEPT : 0;
  ++g_lines;
  return 0;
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

TEST(Trace, LearnsWhichLevelsTheSinkKeepsAndFormatsNoOther) {
  // A text that cannot fit: formatting it drops the trace with ERR_FAILED, so a 0 shows that the
  // level test came first and nothing was formatted.
  const std::string huge(2000, 'x');
  struct Case {
    int keep;
    int learned;
  } cases[] = {{1, 1}, {2, 2}, {5, 5}, {6, INT_MAX}, {9, INT_MAX}};
  for (const Case& c : cases) {
    g_keep = c.keep;
    rpcwire::SetTraceSink(QueryingSink);
    EXPECT_EQ(rpcwire::TraceLevel(), INT_MAX) << "a new sink gets every level until asked";
    rpcwire::LearnTraceLevel();
    EXPECT_EQ(rpcwire::TraceLevel(), c.learned) << c.keep;
    g_lines = 0;
    for (int level = 1; level <= 6; ++level) write_trace(level, nullptr, 0, nullptr, "t %d", level);
    EXPECT_EQ(g_lines, c.keep < 6 ? c.keep : 6) << c.keep;
    EXPECT_EQ(write_trace(c.keep + 1, nullptr, 0, nullptr, "%s", huge.c_str()),
              c.learned == INT_MAX ? ERR_FAILED : 0);
    EXPECT_EQ(write_trace(1, nullptr, 0, nullptr, "%s", huge.c_str()), ERR_FAILED);
  }
  // A sink that does not answer the query gets every trace.
  g_calls = 0;
  rpcwire::SetTraceSink(PlainSink);
  rpcwire::LearnTraceLevel();
  EXPECT_EQ(rpcwire::TraceLevel(), INT_MAX);
  for (int level = 1; level <= 6; ++level) write_trace(level, nullptr, 0, nullptr, "t");
  EXPECT_EQ(g_calls, 1 + 6);  // the one query, then every trace
  rpcwire::SetTraceSink(nullptr);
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

namespace {
std::atomic<bool> g_entered{false}, g_let_go{false};
int BlockingSink(int, const char*) {
  g_entered = true;
  for (int i = 0; i < 500 && !g_let_go.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
}  // namespace

// Removing the sink waits for the calls still inside it: the proxy stop unloads the sink's
// library right afterwards, and a thread still running its code would crash.
TEST(Trace, RemovingTheSinkWaitsForCallsInsideIt) {
  g_entered = false;
  g_let_go = false;
  rpcwire::SetTraceSink(BlockingSink);
  std::thread tracer([] { write_trace(5, nullptr, 0, nullptr, "slow"); });
  for (int i = 0; i < 500 && !g_entered.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(g_entered.load());
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    rpcwire::SetTraceSink(nullptr);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(removed.load()) << "the sink was removed while a call was still inside it";
  g_let_go = true;
  tracer.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "after"), ERR_FAILED);
}
