// An INI file held as its lines, so that an edit leaves comments, order and unknown entries alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvstore {

// Not thread-safe: kvstore's lock guards every object.
class IniFile {
 public:
  // Longer lines are kept as they are but never read as a section or an entry: a settings line
  // has no business being that long, and a bounded line keeps junk input cheap to walk past.
  static constexpr size_t kMaxLineLength = 4096;

  // Replaces the content. Never fails: a line that is not a section or an entry (binary junk, a
  // header without ']', an over-long line) is kept verbatim and otherwise ignored.
  void Parse(std::string_view text);

  // The text to write back: every line, edited or not, in its original order and line ending.
  std::string Serialize() const;

  // The value of key in section ("" names the entries before the first section), null when
  // missing. When a key occurs more than once, the first one counts.
  const std::string* Get(std::string_view section, std::string_view key) const;

  // Sets key in section to value (all three trimmed), editing the entry in place, else appending
  // it to the section's entries, else appending the section at the end. False, and no change, for
  // text that could not be read back as the same entry (line breaks, '=' in the key, ']' in the
  // section, an empty key, a line over kMaxLineLength).
  bool Set(std::string_view section, std::string_view key, std::string_view value);

 private:
  enum class Kind { kOther, kSection, kEntry };
  struct Line {
    std::string text;  // as in the file, without its line ending
    Kind kind = Kind::kOther;
    std::string name;   // the section's name or the entry's key
    std::string value;  // the entry's value
    bool cr = false;    // the line ended with CR LF: written back so, whatever the file's habit
  };

  static Line Classify(std::string text);
  // The index of the entry, or lines_.size() when missing.
  size_t FindEntry(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  bool crlf_ = false;  // the file's first line ended with CR LF: new lines follow it
  bool bom_ = false;   // the file started with a UTF-8 byte order mark
};

}  // namespace kvstore
