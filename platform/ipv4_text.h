// The dotted IPv4 text rule, compiled into osbase (chk_ipaddress) and conx (its handles'
// addresses). Internal to the platform libraries and never installed: conx does not link osbase, so
// the rule lives here once instead of in either. The rpcwire command sees only the public headers
// and keeps its own copy of the rule (tools/common.cc, IsIpv4).
#pragma once

#include <cstdint>

namespace platform_text {

// Four decimal octets of 0-255 separated by dots, nothing else. Strict on purpose: inet_addr-style
// parsers also take "1.2.3", "0x7f.1" or "010.0.0.1" (octal), which would connect somewhere other
// than where the text seems to point; for the same reason an octet with a leading zero ("01") is
// refused, while "0" itself is fine. True with the address (first octet highest) in *ip, which
// may be null.
inline bool ParseIpv4(const char* text, uint32_t* ip) {
  if (text == nullptr) return false;
  uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    unsigned octet = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      octet = octet * 10 + static_cast<unsigned>(*p - '0');
    }
    if (octet > 255) return false;
    value = (value << 8) | octet;
  }
  if (*p != '\0') return false;
  if (ip != nullptr) *ip = value;
  return true;
}

}  // namespace platform_text
