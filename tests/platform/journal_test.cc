// Tests of the journal trace sink: line format, level filter, file switching and many threads.
#include "journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// One journal line taken apart. The thread id stays text because the tests only compare ids with
// each other or with "0", so how many digits it has does not matter.
struct Line {
  std::tm time{};
  int level = 0;
  std::string thread;
  std::string text;
};

// Parses the journal's lines; a line of any other shape fails the test.
std::vector<Line> ParseLines(const std::string& content) {
  // Groups 1 to 6 are the date and time, 7 the milliseconds, 8 the level, 9 the thread and 10 the
  // text. Group 7 is matched but not kept. In this regex grammar '.' matches neither CR nor LF, so
  // a stray CR makes a line malformed.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) L(-?\d+) T(\d+) (.*)$)");
  std::vector<Line> lines;
  std::istringstream in(content);
  std::string raw;
  while (std::getline(in, raw)) {
    std::smatch m;
    if (!std::regex_match(raw, m, re)) {
      ADD_FAILURE() << "malformed line: " << raw;
      continue;
    }
    Line l;
    // std::tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2.
    l.time.tm_year = std::stoi(m[1]) - 1900;
    l.time.tm_mon = std::stoi(m[2]) - 1;
    l.time.tm_mday = std::stoi(m[3]);
    l.time.tm_hour = std::stoi(m[4]);
    l.time.tm_min = std::stoi(m[5]);
    l.time.tm_sec = std::stoi(m[6]);
    // The line does not say whether daylight saving time applied; -1 makes mktime work it out. The
    // 0 left by the initializer would put summer times an hour off.
    l.time.tm_isdst = -1;
    l.level = std::stoi(m[8]);
    l.thread = m[9];
    l.text = m[10];
    lines.push_back(l);
  }
  // std::getline also accepts a last line without its line break, so an unfinished line has to be
  // caught here.
  if (!content.empty()) {
    EXPECT_EQ(content.back(), '\n');
  }
  return lines;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override { Use(dir_.File("journal.log")); }
  // The journal keeps its file open until JOURNAL_FILE changes; let go of it, so that the
  // temporary directory can be removed (Windows refuses to delete an open file).
  void TearDown() override {
    // The old override ends before the next begins, so the two never overlap.
    file_env_.reset();
    ScopedEnv none("JOURNAL_FILE", "");
    testing::internal::CaptureStderr();
    // The journal acts on a changed JOURNAL_FILE at its next call, so one line has to be written.
    // Level 6 passes because level_env_ is still alive, and the capture keeps the line out of the
    // test output.
    traces(6, "journal test: back to stderr");
    testing::internal::GetCapturedStderr();
  }
  void Use(const std::string& path) {
    // Without this reset, the assignment would build the new ScopedEnv first and destroy the old
    // one afterwards, so the old one's destructor would have the last word on the variable.
    file_env_.reset();
    file_env_ = std::make_unique<ScopedEnv>("JOURNAL_FILE", path);
    path_ = path;
  }
  std::vector<Line> Lines() { return ParseLines(ReadFile(path_)); }

  // Members are destroyed in reverse order, so the environment overrides end before the directory
  // object does.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<ScopedEnv> file_env_;
  ScopedEnv level_env_{"JOURNAL_LEVEL", "6"};  // every level, unless a test says otherwise
};

TEST_F(Journal, WritesTimeLevelThreadAndText) {
  // The journal's time is compared in whole seconds, so the bounds below are widened by two
  // seconds on either side.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(traces(1, "first"), 0);
  ASSERT_EQ(traces(4, "second text"), 0);
  const std::time_t after = std::time(nullptr);
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].level, 4);
  EXPECT_EQ(lines[1].text, "second text");
  EXPECT_EQ(lines[0].thread, lines[1].thread);
  EXPECT_NE(lines[0].thread, "0");
  for (Line& l : lines) {
    std::time_t t = std::mktime(&l.time);  // local time, as the journal writes it
    EXPECT_GE(t, before - 2);
    EXPECT_LE(t, after + 2);
  }
}

// A level is written when it is not above JOURNAL_LEVEL: "3" lets 1, 2 and 3 through. Text that is
// not wholly a number falls back to the default, so "4x" gives {1, 2} and not {1, 2, 3, 4}.
TEST_F(Journal, FiltersByLevel) {
  struct Case {
    const char* level;
    std::set<int> written;
  } cases[] = {
      {"", {1, 2}},  // errors and warnings unless told otherwise
      {"6", {1, 2, 3, 4, 5, 6}},
      {"3", {1, 2, 3}},
      {"1", {1}},
      {"0", {}},
      {"9", {1, 2, 3, 4, 5, 6, 7}},
      {"junk", {1, 2}},
      {"4x", {1, 2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("JOURNAL_LEVEL=") + c.level);
    // Each case gets its own file, or the lines of earlier cases would be counted again.
    Use(dir_.File("level" + std::to_string(n++) + ".log"));
    ScopedEnv level("JOURNAL_LEVEL", c.level);
    for (int l = 1; l <= 7; ++l) {
      // A line that the filter drops is still a success for the caller.
      EXPECT_EQ(traces(l, ("level " + std::to_string(l)).c_str()), 0);
      // The level query (an empty text) tells the same filter and writes nothing.
      EXPECT_EQ(traces(l, ""), c.written.count(l) != 0 ? JOURNAL_LEVEL_KEPT : 0) << l;
    }
    std::set<int> got;
    for (const Line& line : Lines()) {
      got.insert(line.level);
      EXPECT_EQ(line.text, "level " + std::to_string(line.level));
    }
    EXPECT_EQ(got, c.written);
  }
}

TEST_F(Journal, FollowsJournalFileBetweenCalls) {
  const std::string a = dir_.File("a.log");
  const std::string b = dir_.File("b.log");
  // This line is not in the journal's format, so it is cut off below before ParseLines sees the
  // rest. It also shows that the journal appends and does not truncate.
  WriteFile(a, "kept from before\n");
  Use(a);
  ASSERT_EQ(traces(3, "to a"), 0);
  Use(b);
  ASSERT_EQ(traces(3, "to b"), 0);
  Use(a);
  ASSERT_EQ(traces(3, "a again"), 0);

  std::string content = ReadFile(a);
  const std::string kept = "kept from before\n";
  ASSERT_EQ(content.compare(0, kept.size(), kept), 0) << content;
  std::vector<Line> in_a = ParseLines(content.substr(kept.size()));
  ASSERT_EQ(in_a.size(), 2u);
  EXPECT_EQ(in_a[0].text, "to a");
  EXPECT_EQ(in_a[1].text, "a again");
  // Only the path that Lines() reads is moved; JOURNAL_FILE still names a.
  path_ = b;
  std::vector<Line> in_b = Lines();
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_b[0].text, "to b");
}

TEST_F(Journal, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 500;
  const std::string padding(120, '.');
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads live at once, so their ids are distinct.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding;
        if (traces(5, text.c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // With 8 * 500 = 4000 lines in the file, 4000 distinct pairs of thread and number mean that no
  // line was lost or written twice.
  std::set<std::pair<int, int>> seen;
  std::map<int, std::set<std::string>> ids_of_thread;
  static const std::regex text_re(R"(^t(\d+) n(\d+) (\.+)$)");
  for (const Line& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l.text, m, text_re)) << l.text;
    EXPECT_EQ(static_cast<size_t>(m[3].length()), padding.size());
    int t = std::stoi(m[1]);
    seen.insert({t, std::stoi(m[2])});
    ids_of_thread[t].insert(l.thread);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> all_ids;
  // One id for each thread and eight ids overall: an id neither changes during a thread's life nor
  // is shared by two live threads.
  for (auto& [t, ids] : ids_of_thread) {
    EXPECT_EQ(ids.size(), 1u) << "thread " << t;
    all_ids.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all_ids.size(), static_cast<size_t>(kThreads));
}

// Each CR or LF becomes one space, so "\r\n" leaves two. A text of just "\n" is not empty and is
// written as " ", unlike the level query.
TEST_F(Journal, LineBreaksInTextStayOnOneLine) {
  ASSERT_EQ(traces(2, "one\ntwo\r\nthree\r"), 0);
  ASSERT_EQ(traces(2, "\n"), 0);
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "one two  three ");
  EXPECT_EQ(lines[1].text, " ");
}

// A failed open does not stick: once JOURNAL_FILE names a usable file, the next call writes again.
TEST_F(Journal, NullTextAndUnwritableFileFail) {
  EXPECT_EQ(traces(1, nullptr), ERR_FAILED);
  Use(dir_.path());  // a directory cannot be opened for appending
  EXPECT_EQ(traces(1, "lost"), ERR_FAILED);
  Use(dir_.File("after.log"));
  EXPECT_EQ(traces(1, "found"), 0);
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "found");
}

TEST_F(Journal, WritesToStderrWithoutJournalFile) {
  Use("");
  testing::internal::CaptureStderr();
  // The result is checked only after the capture has ended, since a failing ASSERT returns at once
  // and would leave stderr captured.
  int rc = traces(2, "on stderr");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
#ifdef _WIN32
  // The C runtime's text mode writes CR LF on the console stream.
  if (err.size() >= 2 && err.compare(err.size() - 2, 2, "\r\n") == 0) err.erase(err.size() - 2, 1);
#endif
  std::vector<Line> lines = ParseLines(err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "on stderr");
  EXPECT_EQ(lines[0].level, 2);
}

}  // namespace
