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
  // Replaces the content. Never fails: a line that is not a section or an entry (binary junk, a
  // header without ']') is kept verbatim and otherwise ignored. Lines have no length limit of
  // their own: a long list is one line, every step here is linear in the text, and kvstore
  // bounds the whole file.
  //
  // A value is the text after '=' with spaces and tabs around it trimmed; when that text is
  // within double quotes and its inside begins or ends with a space, a tab or a double quote, the
  // one pair of quotes is dropped. That is the only form Set quotes, so every other quoted value
  // (an older file's "abc") reads as it always did, quotes included.
  void Parse(std::string_view text);

  // The text to write back: every line, edited or not, in its original order and line ending.
  std::string Serialize() const;

  // The value of key in section ("" names the entries before the first section), null when
  // missing. When a key occurs more than once, the first one counts.
  const std::string* Get(std::string_view section, std::string_view key) const;

  // Why the value of key in section cannot be known from the text, "" when it can: a line of the
  // section that names the key but holds a control character is no entry, so Get does not see
  // it, and a reader must not take the key for absent.
  std::string Unreadable(std::string_view section, std::string_view key) const;

  // The lines (counted from 1) of the section's entries of key after the first, which Get
  // ignores: empty when the key occurs at most once.
  std::vector<size_t> Repeats(std::string_view section, std::string_view key) const;

  // Sets key in section to value (section and key trimmed, the value kept whole: within double
  // quotes when it begins or ends with a space, a tab or a double quote), editing the entry in
  // place, else appending it to the section's entries, else appending the section at the end.
  // False, and no change, for text that could not be read back as the same entry (line breaks
  // or other control characters, '=' in the key, ']' in the section, an empty key).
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
  // Calls visit(index, line) for each line under the header of section, in order, until it
  // returns true; gives that index, or lines_.size() when none did.
  template <typename Visit>
  size_t FindInSection(std::string_view section, Visit visit) const;

  std::vector<Line> lines_;
  bool crlf_ = false;  // the file's first line ended with CR LF: new lines follow it
  bool bom_ = false;   // the file started with a UTF-8 byte order mark
};

}  // namespace kvstore
