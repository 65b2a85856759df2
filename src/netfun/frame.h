// The message frame: its limits, its 20-byte header and its check, shared by writer and readers.
#pragma once

#include <cstdint>
#include <cstring>

namespace rpcwire {

constexpr int kHeaderLen = 20;           // id, name_len, active, paramcnt, len, result, stamp
constexpr int kCheckLen = 4;             // the check behind the parameters
constexpr int kMaxParams = 1280;         // parameters per frame
constexpr int kMaxFrameLen = 200000000;  // header, name and parameters of one frame
constexpr int kMaxNameLen = 31;          // characters of a call name
constexpr int kNameSize = kMaxNameLen + 1;
constexpr int kBufferStep = 4096;  // buffers grow in these steps
// A buffer that grew beyond this for one large frame or call goes back to kBufferStep once its
// owner is idle; below it a buffer keeps its size, so ordinary calls never allocate again.
constexpr int kShrinkAbove = 1 << 20;
constexpr int kCallerSlots = 64;     // caller records per channel, ids 0-63
constexpr int kCalleeSlots = 64;     // callee records per channel
constexpr int kPopStringSize = 256;  // rpcwire_pop_string copies at most this much

inline uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The decoded header of a frame. `len` counts header, name and parameters, not the check.
struct FrameHeader {
  uint16_t id;
  uint16_t name_len;
  uint16_t active;
  uint16_t paramcnt;
  uint32_t len;
  int32_t result;
  int32_t time_stamp;
};

// The check that follows every frame: a 32-bit wrapping sum, id and paramcnt as unsigned 16-bit
// values and result as its two's-complement pattern.
inline uint32_t FrameCheck(uint32_t len, uint16_t paramcnt, uint16_t id, int32_t result) {
  return len + paramcnt + id + static_cast<uint32_t>(result);
}

inline FrameHeader DecodeHeader(const uint8_t* p) {
  FrameHeader h;
  h.id = Load16(p);
  h.name_len = Load16(p + 2);
  h.active = Load16(p + 4);
  h.paramcnt = Load16(p + 6);
  h.len = Load32(p + 8);
  h.result = static_cast<int32_t>(Load32(p + 12));
  h.time_stamp = static_cast<int32_t>(Load32(p + 16));
  return h;
}

inline void EncodeHeader(uint8_t* p, const FrameHeader& h) {
  Store16(p, h.id);
  Store16(p + 2, h.name_len);
  Store16(p + 4, h.active);
  Store16(p + 6, h.paramcnt);
  Store32(p + 8, h.len);
  Store32(p + 12, static_cast<uint32_t>(h.result));
  Store32(p + 16, static_cast<uint32_t>(h.time_stamp));
}

// Milliseconds of elapsed time since the process started, in 32 bits; differences are taken as
// unsigned 32-bit values. Monotonic on every platform (the C library's clock() counts processor
// time on POSIX, which stands still while a caller sleeps).
uint32_t ClockTicks();

}  // namespace rpcwire
