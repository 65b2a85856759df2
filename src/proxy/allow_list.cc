// Parsing and matching the proxy's allow list.
#include "proxy/allow_list.h"

namespace rpcwire {
namespace proxy {
namespace {

// Turns a comma-separated text of IPv4 addresses and networks into a list and tests addresses
// against it. Parse trims each entry and files it either as a base and mask or, with a reason, as
// rejected; Admits then compares masked addresses with the bases. Addresses are numbers with the
// first field in the top byte, which parsing, masks and DottedText all rely on.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A decimal number of at most `max` without sign or leading zero.
bool ParseDecimal(const std::string& text, uint32_t max, uint32_t* out) {
  // Three digits at most keep the value below 1000, so it cannot overflow. "0" passes, "00" and
  // "07" do not.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

std::string DottedText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

bool ParseIpv4(const std::string& text, uint32_t* out) {
  uint32_t address = 0;
  size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    const size_t dot = field < 3 ? text.find('.', at) : text.size();
    if (dot == std::string::npos) return false;
    uint32_t value = 0;
    if (!ParseDecimal(text.substr(at, dot - at), 255, &value)) return false;
    address = (address << 8) | value;
    at = dot + 1;
  }
  *out = address;
  return true;
}

AllowList AllowList::Parse(const char* text) {
  AllowList list;
  if (text == nullptr || Trim(text).empty()) return list;
  // Set before any entry is read: a text whose entries are all rejected admits nobody, whereas a
  // null or blank one admits everybody.
  list.restricts_ = true;
  const std::string all = text;
  size_t at = 0;
  for (;;) {
    const size_t comma = all.find(',', at);
    const std::string entry =
        Trim(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    const size_t slash = entry.find('/');
    uint32_t base = 0, prefix = 32;
    if (entry.empty()) {
      list.rejected_.push_back({entry, "empty entry"});
    } else if (!ParseIpv4(entry.substr(0, slash), &base)) {
      list.rejected_.push_back({entry, "not a dotted IPv4 address (four numbers 0-255, no leading zeros)"});
    } else if (slash != std::string::npos && !ParseDecimal(entry.substr(slash + 1), 32, &prefix)) {
      list.rejected_.push_back({entry, "the prefix length is not a number from 0 to 32"});
    } else {
      // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask apart. Prefix 24
      // gives 0xFFFFFF00.
      const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
      if ((base & ~mask) != 0) {
        list.rejected_.push_back({entry, "bits set beyond the prefix (the network is " +
                                             DottedText(base & mask) + "/" +
                                             std::to_string(prefix) + ")"});
      } else {
        list.networks_.push_back({base, mask});
      }
    }
    // Tested after the entry is handled, so a trailing comma yields one more, empty entry, which
    // is rejected.
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return list;
}

bool AllowList::Admits(uint32_t address) const {
  if (!restricts_) return true;
  for (const Network& n : networks_) {
    if ((address & n.mask) == n.base) return true;
  }
  return false;
}

bool AllowList::Admits(const char* ip) const {
  if (!restricts_) return true;
  uint32_t address = 0;
  // Under a restriction, a null or malformed address is refused; without one, the text is not even
  // looked at.
  return ip != nullptr && ParseIpv4(ip, &address) && Admits(address);
}

}  // namespace proxy
}  // namespace rpcwire
