// Parsing and in-place editing of INI text.
#include "ini_file.h"

#include <utility>

namespace kvstore {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return s.substr(begin, end - begin);
}

// Control bytes other than tab mark a line as junk: settings are text, and a NUL would cut a
// value short when it is handed out as a C string.
bool HasControl(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A value that trimming or unquoting would change: it goes out within double quotes.
bool NeedsQuotes(std::string_view v) {
  return !v.empty() &&
         (IsBlank(v.front()) || IsBlank(v.back()) || v.front() == '"' || v.back() == '"');
}

// The value a trimmed text stands for: one pair of quotes goes only when what they hold needs
// them, since that is the only form the writer makes.
std::string_view Unquote(std::string_view t) {
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
      NeedsQuotes(t.substr(1, t.size() - 2)))
    return t.substr(1, t.size() - 2);
  return t;
}

bool IsComment(std::string_view t) {
  return !t.empty() && (t[0] == ';' || t[0] == '#');
}

std::string EntryText(std::string_view key, std::string_view value) {
  std::string text(key);
  text += " = ";
  if (NeedsQuotes(value)) {
    text += '"';
    text += value;
    text += '"';
  } else {
    text += value;
  }
  return text;
}

// The key of a line read as an entry, whatever bytes it holds: "" for a line that is no entry by
// its shape (blank, a comment, a header, no '=').
std::string_view EntryKeyOf(std::string_view all) {
  std::string_view t = Trim(all);
  if (t.empty() || IsComment(t) || t[0] == '[') return {};
  size_t eq = t.find('=');
  return eq == std::string_view::npos ? std::string_view() : Trim(t.substr(0, eq));
}

}  // namespace

IniFile::Line IniFile::Classify(std::string text) {
  Line line;
  line.text = std::move(text);
  std::string_view all = line.text;
  if (HasControl(all)) return line;
  std::string_view t = Trim(all);
  if (t.empty() || IsComment(t)) return line;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return line;
    std::string_view name = Trim(t.substr(1, close - 1));
    std::string_view rest = Trim(t.substr(close + 1));
    if (name.empty() || (!rest.empty() && !IsComment(rest))) return line;
    line.kind = Kind::kSection;
    line.name = std::string(name);
    return line;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return line;
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return line;
  line.kind = Kind::kEntry;
  line.name = std::string(key);
  line.value = std::string(Unquote(Trim(t.substr(eq + 1))));
  return line;
}

void IniFile::Parse(std::string_view text) {
  lines_.clear();
  bom_ = text.substr(0, kBom.size()) == kBom;
  if (bom_) text.remove_prefix(kBom.size());
  size_t first_nl = text.find('\n');
  crlf_ = first_nl != std::string_view::npos && first_nl > 0 && text[first_nl - 1] == '\r';
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Each line keeps its own ending: writing every line with the file's usual one would turn
    // a junk line that ends in CR CR LF into a section or an entry on the next read.
    const bool cr = !raw.empty() && raw.back() == '\r';
    if (cr) raw.remove_suffix(1);
    lines_.push_back(Classify(std::string(raw)));
    lines_.back().cr = cr;
  }
}

std::string IniFile::Serialize() const {
  std::string out;
  if (bom_) out += kBom;
  for (const Line& line : lines_) {
    out += line.text;
    out += line.cr ? "\r\n" : "\n";
  }
  return out;
}

template <typename Visit>
size_t IniFile::FindInSection(std::string_view section, Visit visit) const {
  std::string_view current;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == Kind::kSection) {
      current = line.name;
    } else if (current == section && visit(i, line)) {
      return i;
    }
  }
  return lines_.size();
}

size_t IniFile::FindEntry(std::string_view section, std::string_view key) const {
  return FindInSection(section, [&](size_t, const Line& line) {
    return line.kind == Kind::kEntry && line.name == key;
  });
}

const std::string* IniFile::Get(std::string_view section, std::string_view key) const {
  size_t i = FindEntry(section, key);
  return i < lines_.size() ? &lines_[i].value : nullptr;
}

std::string IniFile::Unreadable(std::string_view section, std::string_view key) const {
  if (key.empty()) return "";
  const size_t i = FindInSection(section, [&](size_t, const Line& line) {
    return line.kind == Kind::kOther && HasControl(line.text) && EntryKeyOf(line.text) == key;
  });
  return i < lines_.size() ? "line " + std::to_string(i + 1) + " holds a control character" : "";
}

std::vector<size_t> IniFile::Repeats(std::string_view section, std::string_view key) const {
  std::vector<size_t> repeats;
  const size_t first = FindEntry(section, key);
  if (first == lines_.size()) return repeats;
  FindInSection(section, [&](size_t i, const Line& line) {
    if (i > first && line.kind == Kind::kEntry && line.name == key) repeats.push_back(i + 1);
    return false;
  });
  return repeats;
}

bool IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  // A key that starts with the bytes of a byte order mark would lose them on the next read
  // when it becomes the file's first line.
  if (key.empty() || key.find('=') != std::string_view::npos || key[0] == '[' || IsComment(key) ||
      key.substr(0, kBom.size()) == kBom || section.substr(0, kBom.size()) == kBom ||
      section.find(']') != std::string_view::npos || HasControl(section) || HasControl(key) ||
      HasControl(value)) {
    return false;
  }
  // What is written must read back as the same entry, or a later read would see another value.
  Line entry = Classify(EntryText(key, value));
  entry.cr = crlf_;
  if (entry.kind != Kind::kEntry || entry.name != key || entry.value != value) return false;
  Line header = Classify("[" + std::string(section) + "]");
  header.cr = crlf_;
  if (!section.empty() && (header.kind != Kind::kSection || header.name != section)) return false;

  size_t found = FindEntry(section, key);
  if (found < lines_.size()) {
    entry.cr = lines_[found].cr;
    lines_[found] = std::move(entry);
    return true;
  }

  // Where the section's entries end: after its last entry, else right after its header. The
  // entries before any header form section "" and always exist.
  bool in_section = section.empty();
  bool seen = in_section;
  size_t insert_at = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == Kind::kSection) {
      if (seen && in_section) break;  // only the first block of a repeated section is extended
      in_section = line.name == section;
      if (in_section) {
        seen = true;
        insert_at = i + 1;
      }
    } else if (line.kind == Kind::kEntry && in_section) {
      insert_at = i + 1;
    }
  }
  if (seen) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(entry));
    return true;
  }

  if (!lines_.empty() && !Trim(lines_.back().text).empty()) {
    lines_.push_back(Line{});
    lines_.back().cr = crlf_;
  }
  lines_.push_back(std::move(header));
  lines_.push_back(std::move(entry));
  return true;
}

}  // namespace kvstore
