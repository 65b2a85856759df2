// Inputs the INI fuzzer found: each once broke the promise that what is set reads back as set.
#include <gtest/gtest.h>

#include <string>

#include "ini_file.h"

namespace {

struct Case {
  const char* what;
  std::string file, section, key, value;
};

}  // namespace

// Set, write, read again: the key has the value that was set.
TEST(IniRegress, WhatIsSetReadsBackAfterWriting) {
  const Case cases[] = {
      // A key that starts with the bytes of a byte order mark, set as the first line of a file
      // without one: the reader took those bytes for a mark and the key lost them.
      {"key starting with a BOM", "", "", "\xEF\xBB\xBF[p\x87\xFF\xFF\xFF\xFF",
       "\xFF\xFF\xFF\xFF\xFF"
       "4"},
      {"plain key starting with a BOM", "", "", "\xEF\xBB\xBFkey", "v"},
  };
  for (const Case& c : cases) {
    kvstore::IniFile ini;
    ini.Parse(c.file);
    if (!ini.Set(c.section, c.key, c.value)) continue;  // refusing the key is a correct answer
    kvstore::IniFile reread;
    reread.Parse(ini.Serialize());
    const std::string* v = reread.Get(c.section, c.key);
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(*v, c.value) << c.what;
  }
}

// A file once written reads back as the same file, so saving it changes nothing of its meaning.
TEST(IniRegress, WrittenFileReadsBackTheSame) {
  const Case cases[] = {
      // A line ending in CR CR LF in a file of LF lines: the writer dropped one CR, and the line
      // that was junk ("[a]" followed by a CR) became a section header on the next read.
      {"CR CR LF in an LF file", "x = 0\n[a]\r\r\nk = 1\n", "", "k", "1"},
      {"CR CR LF before an entry", "top = 1\nk = 2\r\r\n", "", "k", "2\r"},
  };
  for (const Case& c : cases) {
    kvstore::IniFile ini;
    ini.Parse(c.file);
    const std::string once = ini.Serialize();
    kvstore::IniFile reread;
    reread.Parse(once);
    EXPECT_EQ(reread.Serialize(), once) << c.what;
    const std::string* before = ini.Get(c.section, c.key);
    const std::string* after = reread.Get(c.section, c.key);
    EXPECT_EQ(before == nullptr, after == nullptr) << c.what;
    if (before != nullptr && after != nullptr) {
      EXPECT_EQ(*before, *after) << c.what;
    }
  }
}
