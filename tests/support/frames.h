// Builds raw frames for tests that speak bytes to a channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Builds wire frames for tests and parses them back, both with integers stored low byte first.
// Encode turns a RawFrame into a 20-byte header, the name, length-prefixed parameters and a
// trailing 32-bit check, while Decode reads that layout into a Decoded. The frame's length field
// counts everything except the check. The overrides and check_delta let a test send fields that
// disagree with the actual bytes, and Decode reports a bad check through check_ok rather than by
// failing.
struct RawFrame {
  uint16_t id = 0;
  std::string name = "echo";
  uint16_t active = 1;
  int32_t result = 0;
  int32_t time_stamp = 0;
  std::vector<std::string> params;
  // When set, these replace the computed fields (to build broken frames).
  int64_t len_override = -1;
  int64_t paramcnt_override = -1;
  int64_t name_len_override = -1;
  int32_t check_delta = 0;
};

inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The caller must make sure that at + 3 lies inside `in`, since nothing is checked here; Decode
// tests the sizes first.
inline uint32_t Get32(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | (static_cast<uint32_t>(in[at + 1]) << 8) |
         (static_cast<uint32_t>(in[at + 2]) << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
}
inline uint16_t Get16(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

inline std::vector<uint8_t> Encode(const RawFrame& f) {
  std::vector<uint8_t> body;
  for (const std::string& p : f.params) {
    Put32(body, static_cast<uint32_t>(p.size()));
    body.insert(body.end(), p.begin(), p.end());
  }
  // With the name "echo" and one parameter "hi", body is 4 + 2 = 6 bytes, so len is 20 + 4 + 6 =
  // 30 and the whole frame is 34 bytes. An override changes only the number written, not the bytes
  // that follow.
  const uint32_t len = f.len_override >= 0
                           ? static_cast<uint32_t>(f.len_override)
                           : static_cast<uint32_t>(20 + f.name.size() + body.size());
  const uint16_t paramcnt = f.paramcnt_override >= 0 ? static_cast<uint16_t>(f.paramcnt_override)
                                                     : static_cast<uint16_t>(f.params.size());
  const uint16_t name_len = f.name_len_override >= 0 ? static_cast<uint16_t>(f.name_len_override)
                                                     : static_cast<uint16_t>(f.name.size());
  std::vector<uint8_t> out;
  Put16(out, f.id);
  Put16(out, name_len);
  Put16(out, f.active);
  Put16(out, paramcnt);
  Put32(out, len);
  Put32(out, static_cast<uint32_t>(f.result));
  Put32(out, static_cast<uint32_t>(f.time_stamp));
  out.insert(out.end(), f.name.begin(), f.name.end());
  out.insert(out.end(), body.begin(), body.end());
  // The sum wraps modulo 2^32 and uses the overridden len and paramcnt, so a frame with a false
  // length still carries a matching check unless check_delta is nonzero.
  Put32(out, len + paramcnt + f.id + static_cast<uint32_t>(f.result) +
                 static_cast<uint32_t>(f.check_delta));
  return out;
}

// A decoded frame as received.
struct Decoded {
  // These are the header's own claims; paramcnt can exceed params.size() when the parameters do
  // not fit in len.
  uint16_t id, name_len, active, paramcnt;
  uint32_t len;
  int32_t result, time_stamp;
  std::string name;
  std::vector<std::string> params;
  bool check_ok;
};

// Decodes one frame from the front of `in`; false when `in` holds no complete frame.
inline bool Decode(const std::vector<uint8_t>& in, Decoded* d, size_t* consumed) {
  if (in.size() < 20) return false;
  d->id = Get16(in, 0);
  d->name_len = Get16(in, 2);
  d->active = Get16(in, 4);
  d->paramcnt = Get16(in, 6);
  d->len = Get32(in, 8);
  d->result = static_cast<int32_t>(Get32(in, 12));
  d->time_stamp = static_cast<int32_t>(Get32(in, 16));
  // A length too small for the header and name gives false just as missing bytes do, and by then
  // *d is already partly overwritten while *consumed is untouched.
  if (d->len < 20u + d->name_len || in.size() < d->len + 4u) return false;
  d->name.assign(in.begin() + 20, in.begin() + 20 + d->name_len);
  size_t at = 20 + d->name_len;
  d->params.clear();
  for (int i = 0; i < d->paramcnt && at + 4 <= d->len; ++i) {
    uint32_t n = Get32(in, at);
    at += 4;
    // A parameter running past len ends the list, but the frame still decodes, so a test can
    // examine it.
    if (at + n > d->len) break;
    d->params.emplace_back(in.begin() + static_cast<long>(at),
                           in.begin() + static_cast<long>(at + n));
    at += n;
  }
  d->check_ok =
      Get32(in, d->len) == d->len + d->paramcnt + d->id + static_cast<uint32_t>(d->result);
  *consumed = d->len + 4;
  return true;
}

}  // namespace testsupport
