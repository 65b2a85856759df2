// Memory moves and the string checks that rpcwire applies to addresses and numbers.
#include <cstring>

#include "ipv4_text.h"
#include "osbase.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

extern "C" OSBASE_API void mem_forward(void* p, int length, int distance) {
  if (p == nullptr || length <= 0) return;
  char* from = static_cast<char*>(p);
  std::memmove(from - distance, from, static_cast<size_t>(length));
}

// The rule is ipv4_text.h's, shared with conx.
extern "C" OSBASE_API int chk_ipaddress(const char* text) {
  return platform_text::ParseIpv4(text, nullptr) ? 1 : 0;
}

// 1: [+-]digits. 2: [+-]digits.digits, where the integer part may be empty (".5") but the
// fraction may not ("5." has none). No exponent, no spaces: these texts come from settings and
// parameters where anything looser is a typo.
extern "C" OSBASE_API int get_str_type(const char* text, int flags) {
  if (text == nullptr || flags != 0) return 0;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  const char* int_start = p;
  while (IsDigit(*p)) ++p;
  const bool has_int = p != int_start;
  if (*p == '\0') return has_int ? 1 : 0;
  if (*p++ != '.') return 0;
  const char* frac_start = p;
  while (IsDigit(*p)) ++p;
  if (p == frac_start || *p != '\0') return 0;
  return 2;
}

extern "C" OSBASE_API int comm_strcpy(char* dest, const char* source, int flags) {
  if (dest == nullptr || source == nullptr || flags != 0) return ERR_FAILED;
  std::memmove(dest, source, std::strlen(source) + 1);
  return 0;
}
