// Tests of kvstore on real files: reading, in-place edits, atomic saves, junk input and threads.
#include "kvstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// The value as a std::string, "(null)" when missing, so that expectations read as a table.
std::string Value(const char* v) {
  return v == nullptr ? "(null)" : v;
}

std::string Cfg(const std::string& file, const char* section, const char* key) {
  // The result is copied into a std::string, so comparisons are by content. Tests that care about
  // the pointer itself call get_cfg directly.
  return Value(get_cfg(file.c_str(), section, key));
}

// Directory iteration has no fixed order, so the tests compare the result only with an empty list
// or a single name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// An entry is split at its first '=', so the url keeps its "?a=b;c", and a ';' inside a value
// starts no comment. Spaces and tabs around keys, values and section names are dropped. Two [net]
// blocks act as one section, and the first of two equal keys wins: port is 30001, not 99.
TEST(Kvstore, ReadsKeysBySection) {
  TempDir dir;
  const std::string file = dir.File("read.ini");
  WriteFile(file,
            "top = level\n"
            "; a comment = not a key\n"
            "# another = neither\n"
            "[net]\n"
            "  host   =   10.0.0.1  \n"
            "port=30001\n"
            "empty =\n"
            "url = http://x/?a=b;c\n"
            "Host = upper\n"
            "port = 99\n"
            "\t[ spaced ]\t\n"
            "key\t=\ttabbed\t\n"
            "[net]\n"
            "late = second block\n");
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "top", "level"},
      {"net", "host", "10.0.0.1"},
      {"net", "port", "30001"},  // the first of two counts
      {"net", "empty", ""},
      {"net", "url", "http://x/?a=b;c"},
      {"net", "Host", "upper"},  // case-sensitive
      {"NET", "host", "(null)"},
      {"spaced", "key", "tabbed"},
      {"net", "late", "second block"},
      {"net", "missing", "(null)"},
      {"nosection", "host", "(null)"},
      {"", "; a comment", "(null)"},
      {"", "# another", "(null)"},
      {"spaced", "host", "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(Cfg(file, c.section, c.key), c.want);
  }
}

TEST(Kvstore, MissingFileAndNullArguments) {
  TempDir dir;
  const std::string file = dir.File("none.ini");
  EXPECT_EQ(get_cfg(file.c_str(), "a", "b"), nullptr);
  EXPECT_EQ(get_cfg(nullptr, "a", "b"), nullptr);
  EXPECT_EQ(get_cfg(file.c_str(), nullptr, "b"), nullptr);
  EXPECT_EQ(get_cfg(file.c_str(), "a", nullptr), nullptr);
  EXPECT_EQ(modify_cfg(nullptr, "a", "b", "c"), ERR_FAILED);
  EXPECT_EQ(modify_cfg(file.c_str(), nullptr, "b", "c"), ERR_FAILED);
  EXPECT_EQ(modify_cfg(file.c_str(), "a", nullptr, "c"), ERR_FAILED);
  EXPECT_EQ(modify_cfg(file.c_str(), "a", "b", nullptr), ERR_FAILED);
  EXPECT_EQ(files_writes(nullptr, "x"), ERR_FAILED);
  EXPECT_EQ(files_writes(file.c_str(), nullptr), ERR_FAILED);
  EXPECT_EQ(files_save(nullptr), ERR_FAILED);
  EXPECT_EQ(files_save(file.c_str()), ERR_FAILED);  // never read or changed
  // Neither the lookups nor the refused writes may create the file.
  EXPECT_FALSE(fs::exists(file));
}

// The whole file is compared byte for byte, so an edit may touch nothing but the one value:
// comments, blank lines, unknown keys and other sections keep their place.
TEST(Kvstore, ModifyEditsInPlaceAndKeepsEverythingElse) {
  TempDir dir;
  const std::string file = dir.File("edit.ini");
  WriteFile(file,
            "; settings of the test\n"
            "\n"
            "[net]\n"
            "# the address\n"
            "host = 1.2.3.4\n"
            "unknown_key = kept\n"
            "\n"
            "[other]\n"
            "x = 1\n");
  ASSERT_EQ(modify_cfg(file.c_str(), "net", "host", "5.6.7.8"), 0);
  EXPECT_EQ(ReadFile(file),
            "; settings of the test\n"
            "\n"
            "[net]\n"
            "# the address\n"
            "host = 5.6.7.8\n"
            "unknown_key = kept\n"
            "\n"
            "[other]\n"
            "x = 1\n");
  EXPECT_EQ(Cfg(file, "net", "host"), "5.6.7.8");
}

// A new key goes after the last entry of the first block of its section. So "two" lands behind
// "one", ahead of the blank line and the comment that belong to [b], and not in the second [a]. A
// key without a section goes before the first header, because after it the key would belong to
// that section. A new section is set off by a blank line.
TEST(Kvstore, ModifyAppendsKeysToTheirSectionAndSectionsAtTheEnd) {
  TempDir dir;
  const std::string file = dir.File("append.ini");
  WriteFile(file,
            "g = 0\n"
            "[a]\n"
            "one = 1\n"
            "\n"
            "; about b\n"
            "[b]\n"
            "[a]\n"
            "again = yes\n");
  ASSERT_EQ(modify_cfg(file.c_str(), "a", "two", "2"), 0);
  ASSERT_EQ(modify_cfg(file.c_str(), "b", "first", "f"), 0);
  ASSERT_EQ(modify_cfg(file.c_str(), "", "h", "global"), 0);
  ASSERT_EQ(modify_cfg(file.c_str(), "new", "k", "v"), 0);
  ASSERT_EQ(modify_cfg(file.c_str(), "new", "k2", "v2"), 0);
  EXPECT_EQ(ReadFile(file),
            "g = 0\n"
            "h = global\n"
            "[a]\n"
            "one = 1\n"
            "two = 2\n"
            "\n"
            "; about b\n"
            "[b]\n"
            "first = f\n"
            "[a]\n"
            "again = yes\n"
            "\n"
            "[new]\n"
            "k = v\n"
            "k2 = v2\n");
}

TEST(Kvstore, ModifyCreatesFileAndKeepsCrLf) {
  TempDir dir;
  const std::string fresh = dir.File("fresh.ini");
  ASSERT_EQ(modify_cfg(fresh.c_str(), "s", "k", "v"), 0);
  // In an empty file the new section gets no blank line ahead of it.
  EXPECT_EQ(ReadFile(fresh), "[s]\nk = v\n");

  const std::string dos = dir.File("dos.ini");
  // The byte order mark must not hide the header behind it, and it has to survive the save. The
  // added line takes the CR LF ending of the lines already there.
  WriteFile(dos, "\xEF\xBB\xBF[s]\r\nk = v\r\n");
  EXPECT_EQ(Cfg(dos, "s", "k"), "v");
  ASSERT_EQ(modify_cfg(dos.c_str(), "s", "n", "w"), 0);
  EXPECT_EQ(ReadFile(dos), "\xEF\xBB\xBF[s]\r\nk = v\r\nn = w\r\n");
}

// Each case would come back as something else: "a=b" would be split at its '=', a line break would
// end the entry early, "[k" would look like a header, and ";k" or "#k" like a comment. Blank keys
// and control characters are refused as well.
TEST(Kvstore, RefusesEntriesThatWouldNotReadBack) {
  TempDir dir;
  const std::string file = dir.File("refuse.ini");
  const std::string before = "[s]\nk = v\n";
  WriteFile(file, before);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"s", "", "v"},         {"s", "   ", "v"}, {"s", "a=b", "v"},   {"s", "k", "line\nbreak"},
      {"s", "k", "cr\rhere"}, {"s\n", "k", "v"}, {"a]b", "k", "v"},   {"s", "[k", "v"},
      {"s", ";k", "v"},       {"s", "#k", "v"},  {"s", "k\x01", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "/" + c.value);
    EXPECT_EQ(modify_cfg(file.c_str(), c.section, c.key, c.value), ERR_FAILED);
  }
  // No line is too long, but a file over 1 MiB is never written.
  const std::string too_long(1u << 20, 'x');
  EXPECT_EQ(modify_cfg(file.c_str(), "s", "k", too_long.c_str()), ERR_FAILED);
  EXPECT_EQ(ReadFile(file), before);
  // A refused edit must not show in later reads either, so the file's text alone is not enough to
  // check.
  EXPECT_EQ(Cfg(file, "s", "k"), "v");
}

TEST(Kvstore, SaveReplacesTheFileAtomically) {
  TempDir dir;
  const std::string file = dir.File("atomic.ini");
  const std::string link = dir.File("old-version.ini");
  WriteFile(file, "[s]\nk = old\n");
  std::error_code ec;
  fs::create_hard_link(file, link, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  // Writing in place would change both names; a rename leaves the old file behind the link.
  ASSERT_EQ(modify_cfg(file.c_str(), "s", "k", "new"), 0);
  EXPECT_EQ(ReadFile(file), "[s]\nk = new\n");
  EXPECT_EQ(ReadFile(link), "[s]\nk = old\n");
  // With the link gone, one name should remain; a temporary file left over from the save would
  // show up here.
  fs::remove(link);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"atomic.ini"});
}

// A missing parent directory makes the save fail here and is not created, unlike the directory of
// the default system file.
TEST(Kvstore, FailedSaveLeavesNothingBehind) {
  TempDir dir;
  const std::string file = dir.File("no-such-dir/x.ini");
  EXPECT_EQ(modify_cfg(file.c_str(), "s", "k", "v"), ERR_FAILED);
  EXPECT_EQ(files_writes(file.c_str(), "[s]\n"), ERR_FAILED);
  EXPECT_TRUE(Names(dir.path()).empty());
  // The edit that could not be saved must not be answered from memory as if it had been.
  EXPECT_EQ(Cfg(file, "s", "k"), "(null)");
}

TEST(Kvstore, ReReadsWhenTheFileChangesOnDisk) {
  TempDir dir;
  const std::string file = dir.File("change.ini");
  WriteFile(file, "[s]\nk = 1\n");
  EXPECT_EQ(Cfg(file, "s", "k"), "1");
  // The new text also differs in length, so the change can be told even where both writes get the
  // same timestamp.
  WriteFile(file, "[s]\nk = 22\nj = 3\n");
  EXPECT_EQ(Cfg(file, "s", "k"), "22");
  EXPECT_EQ(Cfg(file, "s", "j"), "3");
  // A change from outside is the base of the next edit, not the old cached text.
  ASSERT_EQ(modify_cfg(file.c_str(), "s", "m", "4"), 0);
  EXPECT_EQ(ReadFile(file), "[s]\nk = 22\nj = 3\nm = 4\n");
  // A deleted file reads as missing; its old values are not served from the cache.
  fs::remove(file);
  EXPECT_EQ(Cfg(file, "s", "k"), "(null)");
}

TEST(Kvstore, WritesAndSavesWholeFiles) {
  TempDir dir;
  const std::string file = dir.File("whole.ini");
  // The text is written as given, with no tidying: "k=v   " keeps its trailing spaces on disk,
  // though the value reads as "v".
  const std::string text = "; exactly this\n[s]\nk=v   \n";
  ASSERT_EQ(files_writes(file.c_str(), text.c_str()), 0);
  EXPECT_EQ(ReadFile(file), text);
  EXPECT_EQ(Cfg(file, "s", "k"), "v");
  // files_save writes back what kvstore holds, whatever happened to the disk meanwhile.
  ASSERT_EQ(modify_cfg(file.c_str(), "s", "n", "1"), 0);
  const std::string saved = ReadFile(file);
  // Unlike modify_cfg, which starts from a change made on disk, files_save must not read the file
  // again first, or it would write "clobbered" back.
  WriteFile(file, "clobbered");
  ASSERT_EQ(files_save(file.c_str()), 0);
  EXPECT_EQ(ReadFile(file), saved);
  EXPECT_EQ(Cfg(file, "s", "n"), "1");
}

// KVSTORE_FILE is followed from call to call, so values read from one file must not answer for the
// other. The log path is the system file's own directory unless log_path is set in that file.
TEST(Kvstore, SystemFileFollowsTheEnvironment) {
  TempDir dir;
  const std::string a = dir.File("a.ini");
  const std::string b = dir.File("b.ini");
  WriteFile(a, "[system]\nname = A\n");
  WriteFile(b, "[system]\nname = B\nlog_path = /var/log/b\n");
  {
    ScopedEnv env("KVSTORE_FILE", a);
    EXPECT_EQ(Value(get_sys_cfg("system", "name")), "A");
    EXPECT_EQ(Value(get_log_path()), fs::path(a).parent_path().string());
    // This edit must end up in a alone; the reads under b and the file comparisons at the end
    // check that.
    ASSERT_EQ(modify_sys_cfg("system", "added", "yes"), 0);
  }
  {
    ScopedEnv env("KVSTORE_FILE", b);
    EXPECT_EQ(Value(get_sys_cfg("system", "name")), "B");
    EXPECT_EQ(Value(get_sys_cfg("system", "added")), "(null)");
    EXPECT_EQ(Value(get_log_path()), "/var/log/b");
  }
  EXPECT_EQ(ReadFile(a), "[system]\nname = A\nadded = yes\n");
  EXPECT_EQ(ReadFile(b), "[system]\nname = B\nlog_path = /var/log/b\n");
}

TEST(Kvstore, DefaultSystemFileIsPerUser) {
  TempDir dir;
  // An empty KVSTORE_FILE counts as not set, which brings in the default path.
  ScopedEnv no_file("KVSTORE_FILE", "");
  // Both variables point into the temporary directory, so the same expectation holds whichever of
  // them the platform uses, and the user's own settings stay untouched.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
  ScopedEnv appdata("APPDATA", dir.path());
  const std::string want = (fs::path(dir.path()) / "rpcwire" / "rpcwire.ini").string();
  EXPECT_FALSE(fs::exists(want));
  // The rpcwire directory does not exist yet; the save has to create it.
  ASSERT_EQ(modify_sys_cfg("system", "k", "v"), 0);
  EXPECT_EQ(ReadFile(want), "[system]\nk = v\n");
  EXPECT_EQ(Value(get_sys_cfg("system", "k")), "v");
  // Compared as paths, not as strings, so that a different separator does not count as a
  // difference.
  EXPECT_EQ(fs::path(Value(get_log_path())), fs::path(dir.path()) / "rpcwire");
}

// Junk of every kind: the file must never crash the reader, and what is well-formed in it
// still reads.
TEST(Kvstore, MalformedFilesAreSurvivable) {
  // The fixed seed makes the random bytes the same on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::string random_bytes(64 * 1024, '\0');
  for (char& c : random_bytes) c = static_cast<char>(rng());
  const std::string nasty[] = {
      std::string("a\0b = c\n\0\0\0", 11),
      "[unterminated\nkey = in no section\n",
      "[]\n= no key\n   =   \n[ ] \n",
      "[s] trailing junk\nk = v\n",
      std::string(100000, '['),
      std::string(100000, '=') + "\n",
      "k = " + std::string(20000, 'v') + "\n",
      "\r\r\r\n\r\n\n\r",
      "\xEF\xBB",
      "\xff\xfe[\x00s]\n",
      "[[[[]]]]\n]]]]\n[x]]\n",
      random_bytes,
  };
  TempDir dir;
  int n = 0;
  for (const std::string& junk : nasty) {
    SCOPED_TRACE(n);
    const std::string file = dir.File("junk" + std::to_string(n++) + ".ini");
    // The line break in front of [ok] ends whatever unfinished line the junk leaves, so the header
    // starts a line of its own.
    WriteFile(file, junk + "\n[ok]\nkey = yes\n");
    EXPECT_EQ(Cfg(file, "ok", "key"), "yes");
    for (const char* section : {"", "s", "x", "[", "unterminated"}) {
      for (const char* key : {"", "k", "a", "key", "="}) {
        // No particular answer is expected from the junk, only that the lookup returns and that a
        // value is no longer than the junk itself.
        const char* v = get_cfg(file.c_str(), section, key);
        if (v != nullptr) {
          EXPECT_LE(std::strlen(v), junk.size());
        }
      }
    }
    // An edit must work on such a file too, and must not disturb the entry that was already good.
    ASSERT_EQ(modify_cfg(file.c_str(), "ok", "added", "1"), 0);
    EXPECT_EQ(Cfg(file, "ok", "key"), "yes");
    EXPECT_EQ(Cfg(file, "ok", "added"), "1");
  }
  // A long line is an entry like any other: only the file's size is bounded.
  EXPECT_EQ(Cfg(dir.File("junk6.ini"), "", "k"), std::string(20000, 'v'));
  // Text after the closing bracket means that "[s] trailing junk" opens no section, so k is not
  // found in s.
  EXPECT_EQ(Cfg(dir.File("junk3.ini"), "s", "k"), "(null)");
  // A header without its closing bracket opens no section either, so the key below it belongs to
  // the unnamed one.
  EXPECT_EQ(Cfg(dir.File("junk1.ini"), "", "key"), "in no section");
}

// What is stored is what is read back, spaces and quotes included, while every value an older
// file holds reads as it always did, but for the one quoted form the writer now makes.
TEST(Kvstore, ValuesReadBackWholeAndOldFilesReadAsBefore) {
  TempDir dir;
  const std::string file = dir.File("quoted.ini");
  // Values that start or end with a space or tab need protection, since unquoted text is trimmed.
  // So does "\" spaced \"": written bare, it would match the writer's own form and lose its quotes
  // when read. "\"quoted\"" reads back unchanged without help.
  const char* stored[] = {
      "  lead and trail  ",
      "lead ",
      " trail",
      "\tTab\t",
      "   ",
      "\"",
      "\"\"",
      "\"quoted\"",
      "\"open",
      "close\"",
      "\" spaced \"",
      "in \"the\" middle",
      "plain",
      "",
      "a = b",
  };
  for (const char* v : stored) {
    SCOPED_TRACE(std::string("[") + v + "]");
    ASSERT_EQ(modify_cfg(file.c_str(), "s", "k", v), 0);
    EXPECT_EQ(Cfg(file, "s", "k"), v);
    // Read again from the disk by a fresh parse, not from the cache of the write.
    const std::string text = ReadFile(file);
    const std::string copy = dir.File("copy.ini");
    WriteFile(copy, text);
    EXPECT_EQ(Cfg(copy, "s", "k"), v) << text;
  }
  ASSERT_EQ(modify_cfg(file.c_str(), "s", "k", "  lead and trail  "), 0);
  // Pins the form on disk: one pair of quotes around the value, which the reader takes off again.
  EXPECT_EQ(ReadFile(file), "[s]\nk = \"  lead and trail  \"\n");

  // Values as hand-written files hold them, and what they read as.
  const struct {
    // Quotes come off only as a pair around text whose outer spaces would otherwise be trimmed. So
    // "\" x \"" reads as " x ", while "\"abc\"" keeps its quotes.
    const char* line;
    const char* value;
  } old[] = {
      {"k = \"abc\"", "\"abc\""},          // quotes that hold nothing to protect stay
      {"k = \"\"", "\"\""},                // an empty pair too
      {"k = \"open", "\"open"},            // one quote is no pair
      {"k =   padded   ", "padded"},       // unquoted text is trimmed, as ever
      {"k = \"a\" \"b\"", "\"a\" \"b\""},  // a quote inside is no pair around
      {"k = \" x \"", " x "},              // the writer's form: the one that reads differently
  };
  for (const auto& o : old) {
    SCOPED_TRACE(o.line);
    const std::string f = dir.File("old.ini");
    WriteFile(f, std::string("[s]\n") + o.line + "\n");
    EXPECT_EQ(Cfg(f, "s", "k"), o.value);
  }
}

// A key that starts with '=' asks whether a value is unknown rather than absent, and which lines
// repeat a key: what a reader needs before it takes a missing value for a default.
TEST(Kvstore, QuestionsTellAnUnknownValueFromAMissingOne) {
  TempDir dir;
  // The run of semicolons alone is one byte over 1 MiB. Although "k = 1" stands at the very top,
  // its value counts as unknown, because a file this large is not read.
  const std::string huge = "[s]\nk = 1\n" + std::string((1u << 20) + 1, ';') + "\n";
  const struct {
    const char* what;
    std::string content;  // "<dir>": a directory
    const char* unknown;  // a part of the answer to "=k", null for none
    const char* repeats;  // the answer to "==k", null for none
  } cases[] = {
      {"clean", "[s]\nk = 1\n", nullptr, nullptr},
      {"absent", "[s]\nother = 1\n", nullptr, nullptr},
      {"control character in the value", "[s]\nx = 1\nk = 10.0.0.1\x01\n", "line 3", nullptr},
      {"control character elsewhere", "[s]\nk = 1\nj = \x02\n", nullptr, nullptr},
      {"control character in another section", "[t]\nk = \x02\n[s]\nk = 1\n", nullptr, nullptr},
      {"larger than 1 MiB", huge, "larger than 1 MiB", nullptr},
      {"a directory", "<dir>", "not a regular file", nullptr},
      {"repeated", "[s]\nk = 1\nj = 2\nk = 3\n[t]\nk = 4\n[s]\nk = 5\n", nullptr, "lines 4, 8"},
      {"long line", "[s]\nk = " + std::string(300000, '1') + "\n", nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.File("q" + std::to_string(n++) + ".ini");
    if (c.content == "<dir>") {
      fs::create_directory(file);
    } else {
      WriteFile(file, c.content);
    }
    const std::string unknown = Cfg(file, "s", "=k");
    if (c.unknown == nullptr) {
      EXPECT_EQ(unknown, "(null)");
    } else {
      // The reason is matched in part, leaving its wording free, while the list of repeated lines
      // below must match exactly.
      EXPECT_NE(unknown.find(c.unknown), std::string::npos) << unknown;
    }
    EXPECT_EQ(Cfg(file, "s", "==k"), c.repeats == nullptr ? "(null)" : c.repeats);
  }
  // A missing file makes the value absent, not unknown, so a reader may go on to its default.
  EXPECT_EQ(Cfg(dir.File("missing.ini"), "s", "=k"), "(null)");
  EXPECT_EQ(Cfg(dir.File("missing.ini"), "s", "==k"), "(null)");
}

TEST(Kvstore, OversizedFileIsNeitherReadNorOverwritten) {
  TempDir dir;
  const std::string file = dir.File("big.ini");
  std::string big = "[s]\nk = v\n" + std::string(2 * 1024 * 1024, ';') + "\n";
  WriteFile(file, big);
  EXPECT_EQ(Cfg(file, "s", "k"), "(null)");
  EXPECT_EQ(modify_cfg(file.c_str(), "s", "k", "w"), ERR_FAILED);
  // Taking the oversized file for an empty one would let the edit replace it with a few bytes; the
  // unchanged size shows that this did not happen.
  EXPECT_EQ(ReadFile(file).size(), big.size());
}

// A caller may keep the pointer it got from get_cfg: later edits, and even a replaced file,
// neither free nor change the text behind it.
TEST(Kvstore, StringsStayValidAndAreShared) {
  TempDir dir;
  const std::string file = dir.File("strings.ini");
  ASSERT_EQ(modify_cfg(file.c_str(), "s", "k", "first"), 0);
  const char* first = get_cfg(file.c_str(), "s", "k");
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(modify_cfg(file.c_str(), "s", "k", ("value " + std::to_string(i)).c_str()), 0);
  }
  WriteFile(file, "replaced entirely");
  EXPECT_STREQ(first, "first");
  // Reading the same value again does not make another copy.
  ASSERT_EQ(modify_cfg(file.c_str(), "s", "k", "first"), 0);
  // Pointers are compared here, not text: an equal value read later must yield the very same
  // string.
  EXPECT_EQ(get_cfg(file.c_str(), "s", "k"), first);
  EXPECT_EQ(get_cfg(file.c_str(), "s", "k"), first);
}

TEST(Kvstore, ConcurrentReadersAndWriters) {
  TempDir dir;
  const std::string file = dir.File("threads.ini");
  constexpr int kWriters = 4, kReaders = 4, kRounds = 40;
  // The threads count failures and leave the checks to the main thread, since a fatal assertion
  // inside a thread would only leave its own function.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer has its own key, but all save the same file. Reading, changing and saving must
    // act as one step; otherwise one writer could save over another's new entry, and the read
    // right after the edit would not find its value.
    threads.emplace_back([&, w] {
      const std::string key = "k" + std::to_string(w);
      for (int r = 0; r < kRounds; ++r) {
        std::string value = std::to_string(w) + ":" + std::to_string(r);
        if (modify_cfg(file.c_str(), "s", key.c_str(), value.c_str()) != 0) ++failures;
        if (Cfg(file, "s", key.c_str()) != value) ++failures;  // nobody else writes this key
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 4; ++i) {
        for (int w = 0; w < kWriters; ++w) {
          std::string v = Cfg(file, "s", ("k" + std::to_string(w)).c_str());
          // "(null)" is fine while a key has not been written yet. Any other value must begin with
          // its writer's number, as "2:17" does for k2; rfind with position 0 looks at the start
          // only.
          if (v != "(null)" && v.rfind(std::to_string(w) + ":", 0) != 0) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each key must hold the value of the last round, such as "2:39" for k2, which shows that no
  // writer's final edit was lost to another's save.
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(Cfg(file, "s", ("k" + std::to_string(w)).c_str()),
              std::to_string(w) + ":" + std::to_string(kRounds - 1));
  }
  // After 4 * 40 = 160 edits the directory holds the one file, with no temporary files beside it.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"threads.ini"});
}

}  // namespace
