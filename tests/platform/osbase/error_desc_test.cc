// osbase: error descriptions (error_desc.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

namespace {

// ---- Error descriptions ------------------------------------------------------------------------

const int kStandardCodes[] = {
    ERR_FAILED,     ERR_WAIT_REPLY, ERR_INVALID_HANDLE, ERR_NOT_CONNECTED, ERR_NO_CALLBACK,
    ERR_OVER_LIMIT, ERR_BAD_ID,     ERR_EXISTS,         ERR_STATE,         ERR_BAD_IP,
    ERR_SEND,       ERR_PARSE,      ERR_UNSUPPORTED};

// The set drops duplicates, so its size matches the number of codes only if no two codes share a
// text.
TEST(ErrDesc, EveryStandardCodeHasItsOwnBuiltInText) {
  std::set<std::string> texts;
  for (int code : kStandardCodes) {
    char buf[256];
    // With no zero byte left in the buffer beforehand, memchr finds one only if the call wrote it;
    // that check must come before strlen, which would otherwise run past the end.
    std::memset(buf, 0x7f, sizeof buf);
    ASSERT_EQ(get_err_descs(code, buf), 0) << code;
    ASSERT_NE(std::memchr(buf, '\0', sizeof buf), nullptr) << code;
    EXPECT_GT(std::strlen(buf), 5u) << code;
    texts.insert(buf);
  }
  EXPECT_EQ(texts.size(), std::size(kStandardCodes));
}

TEST(ErrDesc, StoredTextReplacesEarlierOnesAndUnknownCodesSaySo) {
  static int run = 0;  // a code of its own for each repeated run, never stored before
  // The first run uses 425242, the second 426242. Texts stored below stay in the process, so a
  // fixed code would no longer be unknown when the test is repeated.
  const int code = 424242 + 1000 * ++run;
  char buf[256];
  EXPECT_EQ(get_err_descs(code, buf), ERR_FAILED);
  EXPECT_NE(std::strstr(buf, std::to_string(code).c_str()), nullptr) << buf;
  ASSERT_EQ(set_err_desc(code, "first"), 0);
  ASSERT_EQ(get_err_descs(code, buf), 0);
  EXPECT_STREQ(buf, "first");
  ASSERT_EQ(set_err_desc(code, "second"), 0);
  ASSERT_EQ(get_err_descs(code, buf), 0);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(set_err_desc(code, nullptr), ERR_FAILED);
  // The code has a stored text by now, so this failure comes from the null buffer and not from an
  // unknown code.
  EXPECT_EQ(get_err_descs(code, nullptr), ERR_FAILED);

  // A stored text also wins over a built-in one.
  char original[256];
  ASSERT_EQ(get_err_descs(ERR_SEND, original), 0);
  ASSERT_EQ(set_err_desc(ERR_SEND, "our own words"), 0);
  ASSERT_EQ(get_err_descs(ERR_SEND, buf), 0);
  EXPECT_STREQ(buf, "our own words");
  // Puts the saved text back, since the stored one would otherwise be seen by tests that run later
  // in this process.
  ASSERT_EQ(set_err_desc(ERR_SEND, original), 0);
}

TEST(ErrDesc, LongTextIsCutAndTerminatedWithinTheBuffer) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_EQ(set_err_desc(515151, text.c_str()), 0);
  char buf[300];
  std::memset(buf, 0x5a, sizeof buf);
  ASSERT_EQ(get_err_descs(515151, buf), 0);
  EXPECT_EQ(std::strlen(buf), 255u);
  EXPECT_EQ(std::string(buf), text.substr(0, 255));
  // The 255 characters and their terminator fill bytes 0 to 255. The array is larger than that so
  // an overrun lands in bytes 256 to 299, where it shows as a changed filler.
  for (size_t i = 256; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5a) << "wrote byte " << i;
}

TEST(ErrDesc, ConcurrentSetsAndGetsSeeWholeTexts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const std::string texts[2] = {"alpha alpha alpha", "omega omega omega omega"};
  // Stored before any thread starts, because a reader that came first would get an error and count
  // it as torn.
  ASSERT_EQ(set_err_desc(616161, texts[0].c_str()), 0);
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char buf[256];
      for (int i = 0; i < kRounds; ++i) {
        // Threads 0 and 2 write while 1 and 3 read. The texts differ in letters and in length (17
        // and 23), so a mixture of the two equals neither.
        if (t % 2 == 0) {
          set_err_desc(616161, texts[i % 2].c_str());
        } else if (get_err_descs(616161, buf) != 0 || (buf != texts[0] && buf != texts[1])) {
          ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
