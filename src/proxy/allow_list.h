// Which peer addresses the proxy admits: the IPv4 addresses and CIDR networks of its "allow"
// setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpcwire {
namespace proxy {

// The environment variable that, when set and not empty, the proxy start takes instead of the
// setting "allow", so that one run can be given another list without touching the settings file
// (`rpcwire proxy --allow` sets it). An empty value is ignored: it never widens a list.
constexpr const char* kAllowEnv = "RPCWIRE_PROXY_ALLOW";

// A parsed allow list. Made once when the proxy starts and read-only afterwards, so the proxy
// thread reads it without a lock. Dependent on nothing but the standard library, so the rpcwire
// command checks a list with the very parser the proxy uses.
class AllowList {
 public:
  // An entry that did not parse, and why.
  struct Rejected {
    std::string entry;
    std::string reason;
  };

  // No list: admits everyone.
  AllowList() = default;

  // Parses a comma-separated list of "A.B.C.D" and "A.B.C.D/N" entries; whitespace around an
  // entry is ignored. Null or blank text gives no list (everyone is admitted). Otherwise only the
  // entries that parse admit anyone: an entry that does not parse is kept in rejected() and
  // admits nobody, so a list whose every entry is wrong admits nobody at all — a typo never
  // opens the proxy to everyone. Fields have no leading zeros (010 is not 8 or 10) and a network
  // has no bits set beyond its prefix (10.1.2.3/16 is rejected rather than widened).
  static AllowList Parse(const char* text);

  // True when no list is set, or when the dotted IPv4 address lies in one of its networks. An
  // address that does not parse (an empty one included) is never admitted by a set list.
  bool Admits(const char* ip) const;
  bool Admits(uint32_t address) const;  // host byte order

  bool restricts() const { return restricts_; }
  size_t size() const { return networks_.size(); }
  const std::vector<Rejected>& rejected() const { return rejected_; }

 private:
  struct Network {
    uint32_t base;  // host byte order, no bits beyond the prefix
    uint32_t mask;
  };
  bool restricts_ = false;
  std::vector<Network> networks_;
  std::vector<Rejected> rejected_;
};

// A strict dotted IPv4 address: four decimal fields of 0-255 without leading zeros. The address
// in host byte order in *out; false for anything else.
bool ParseIpv4(const std::string& text, uint32_t* out);

}  // namespace proxy
}  // namespace rpcwire
