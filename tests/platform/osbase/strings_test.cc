// osbase: memory moves and string checks (strings.cc).
#include <gtest/gtest.h>

#include <cstring>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

namespace {

// ---- Memory and strings ------------------------------------------------------------------------

TEST(Strings, MemForwardMovesBytesBackEvenWhenTheyOverlap) {
  struct Case {
    int from;
    int length;
    int distance;
    const char* expected;
  };
  // The second number is how many bytes move and the third how far back they go. In the first row
  // the seven bytes "3456789" from index 3 land at index 0, and indexes 7 to 9 keep their old
  // "789", which gives "3456789789".
  const Case cases[] = {
      {3, 7, 3, "3456789789"},  // overlapping
      {1, 9, 1, "1234567899"},  // overlapping by all but one byte
      {6, 2, 5, "0673456789"},  // apart
      {4, 0, 4, "0123456789"},  // nothing to move
  };
  for (const Case& c : cases) {
    char buf[] = "0123456789";
    // The pointer names the source, and the bytes land c.distance before it, so no row may have a
    // distance greater than its from, or the move would write in front of buf.
    mem_forward(buf + c.from, c.length, c.distance);
    EXPECT_STREQ(buf, c.expected) << c.from << " " << c.length << " " << c.distance;
  }
}

TEST(Strings, ChkIpAddressAcceptsOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.0.0.0", true},       {"127.0.0.1", true},  {"255.255.255.255", true},
      {"192.168.100.9", true}, {"1.22.133.0", true}, {"", false},
      {"1.2.3", false},        {"1.2.3.4.5", false}, {"256.0.0.1", false},
      {"1.2.3.256", false},    {"999.1.1.1", false}, {"1234.1.1.1", false},
      {"01.2.3.4", false},     {"1.2.3.04", false},  {"000.0.0.0", false},
      {"+1.2.3.4", false},     {"1.-2.3.4", false},  {" 1.2.3.4", false},
      {"1.2.3.4 ", false},     {"1.2.3.4\n", false}, {"1. 2.3.4", false},
      {"1..3.4", false},       {"1.2.3.", false},    {".1.2.3", false},
      {"a.b.c.d", false},      {"1.2.3.4a", false},  {"0x7f.0.0.1", false},
      {"1,2,3,4", false},      {"localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chk_ipaddress(c.text) != 0, c.valid) << '"' << c.text << '"';
  }
  EXPECT_EQ(chk_ipaddress(nullptr), 0);
}

TEST(Strings, GetStrTypeTellsIntegersFromFractionsFromTheRest) {
  struct Case {
    const char* text;
    int type;
  };
  // Type 1 is an integer, 2 a fraction and 0 anything else. A point needs a digit after it but not
  // before it, so ".5" is 2 while "5." is 0.
  const Case cases[] = {
      {"0", 1},    {"123", 1},  {"-7", 1},  {"+42", 1},   {"007", 1}, {"3.14", 2},
      {"-0.5", 2}, {"+1.0", 2}, {".5", 2},  {"", 0},      {"-", 0},   {"+", 0},
      {"5.", 0},   {".", 0},    {"-.", 0},  {"1.2.3", 0}, {"12a", 0}, {" 1", 0},
      {"1 ", 0},   {"1e5", 0},  {"--1", 0}, {"+-1", 0},   {"abc", 0}, {"1,5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_str_type(c.text, 0), c.type) << '"' << c.text << '"';
  }
  EXPECT_EQ(get_str_type(nullptr, 0), 0);
}

TEST(Strings, CommStrcpyCopiesWithTheTerminator) {
  char dest[16];
  // The filler makes stray writes visible: "abc" and its terminator take indexes 0 to 3, so
  // dest[4] must still be 'x'.
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(comm_strcpy(dest, "abc", 0), 0);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'x') << "wrote past the terminator";
  // dest still holds "abc" here, so an empty source that wrote no terminator would show in the
  // next check.
  EXPECT_EQ(comm_strcpy(dest, "", 0), 0);
  EXPECT_STREQ(dest, "");
  EXPECT_EQ(comm_strcpy(nullptr, "abc", 0), ERR_FAILED);
  EXPECT_EQ(comm_strcpy(dest, nullptr, 0), ERR_FAILED);
}

}  // namespace
