// Finding a certificate's validity in its DER encoding: the PEM armour, base64, and the few
// DER elements that lead to the validity (certificate, to-be-signed part, its first fields).
#include "proxy/cert_dates.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace rpcwire {
namespace proxy {
namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";
// A certificate file is small; a larger one is not what the proxy was given to read.
constexpr std::streamoff kMaxFileSize = 1 << 20;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    const int v = Base64Value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out->push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  return true;
}

// One DER element at `at` within [at, end): its tag, and where its content lies.
struct Element {
  uint8_t tag;
  size_t content;
  size_t length;
};

bool ReadElement(const std::vector<uint8_t>& der, size_t at, size_t end, Element* e) {
  if (at + 2 > end) return false;
  e->tag = der[at];
  size_t len = der[at + 1];
  size_t pos = at + 2;
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || pos + bytes > end) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | der[pos++];
  }
  if (len > end - pos) return false;
  e->content = pos;
  e->length = len;
  return true;
}

// Days from 1970-01-01 to the given date of the Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A UTCTime (YYMMDDHHMMSSZ) or GeneralizedTime (YYYYMMDDHHMMSSZ), as certificates write them.
bool ReadTime(const std::vector<uint8_t>& der, const Element& e, int64_t* out) {
  const bool utc = e.tag == 0x17;
  if (!utc && e.tag != 0x18) return false;
  const size_t digits = utc ? 12 : 14;
  if (e.length != digits + 1 || der[e.content + digits] != 'Z') return false;
  int64_t v[6] = {};
  const int widths[] = {utc ? 2 : 4, 2, 2, 2, 2, 2};
  size_t at = e.content;
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < widths[f]; ++i) {
      const uint8_t c = der[at++];
      if (c < '0' || c > '9') return false;
      v[f] = v[f] * 10 + (c - '0');
    }
  }
  // Two-digit years 50-99 are of the 1900s, 00-49 of the 2000s.
  if (utc) v[0] += v[0] >= 50 ? 1900 : 2000;
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60)
    return false;
  *out = DaysFromCivil(v[0], static_cast<int>(v[1]), static_cast<int>(v[2])) * 86400 + v[3] * 3600 +
         v[4] * 60 + v[5];
  return true;
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity SEQUENCE { notBefore, notAfter }, ... }, ... }
bool FindValidity(const std::vector<uint8_t>& der, int64_t* not_before, int64_t* not_after) {
  Element cert{}, tbs{}, e{};
  if (!ReadElement(der, 0, der.size(), &cert) || cert.tag != 0x30) return false;
  const size_t cert_end = cert.content + cert.length;
  if (!ReadElement(der, cert.content, cert_end, &tbs) || tbs.tag != 0x30) return false;
  const size_t end = tbs.content + tbs.length;
  size_t at = tbs.content;
  if (!ReadElement(der, at, end, &e)) return false;
  if (e.tag == 0xA0) {  // the version, present from version 2 on
    at = e.content + e.length;
    if (!ReadElement(der, at, end, &e)) return false;
  }
  // The serial number, the signature algorithm and the issuer come before the validity.
  for (int skip = 0; skip < 3; ++skip) {
    at = e.content + e.length;
    if (!ReadElement(der, at, end, &e)) return false;
  }
  if (e.tag != 0x30) return false;
  const size_t validity_end = e.content + e.length;
  Element from{}, until{};
  return ReadElement(der, e.content, validity_end, &from) && ReadTime(der, from, not_before) &&
         ReadElement(der, from.content + from.length, validity_end, &until) &&
         ReadTime(der, until, not_after);
}

}  // namespace

bool CertificateDates(const std::string& path, int64_t* not_before, int64_t* not_after,
                      std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "certificate file " + path + " cannot be read";
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || size > kMaxFileSize) {
    *why = "certificate file " + path + " is larger than a certificate file can be";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t begin = text.find(kBegin);
  const size_t stop = begin == std::string::npos ? begin : text.find(kEnd, begin);
  std::vector<uint8_t> der;
  if (stop == std::string::npos ||
      !DecodeBase64(text.substr(begin + sizeof kBegin - 1, stop - begin - (sizeof kBegin - 1)),
                    &der) ||
      !FindValidity(der, not_before, not_after)) {
    *why = "certificate file " + path + " holds no PEM certificate whose dates can be read";
    return false;
  }
  return true;
}

std::string UtcText(int64_t when) {
  const int64_t days = when >= 0 ? when / 86400 : (when - 86399) / 86400;
  const int64_t secs = when - days * 86400;
  // The civil date of a day count (the inverse of DaysFromCivil).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return text;
}

}  // namespace proxy
}  // namespace rpcwire
