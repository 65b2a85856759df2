// The channel's buffers: growing a malloc'd buffer, and SpareBuffer, the one large buffer a
// channel keeps between large calls.
#pragma once

#include <cstdint>

#include "netfun/locks.h"
#include "netfun/thread_annotations.h"

namespace rpcwire {

// Test seam: from now on a buffer that would grow (by allocation, not by a kept buffer) beyond
// `bytes` fails to grow, as when the memory cannot be had; a negative value lifts the limit.
void SetBufferGrowthLimitForTesting(int64_t bytes);

// One large buffer (above kShrinkAbove) that a record or the receive loop gave up, kept so that a
// stream of large calls reuses memory that is already there instead of giving it back and
// faulting it in again for every call; it goes when its channel is idle. Any thread: its own
// mutex guards it, taken with nothing else under it, and the buffers are malloc'd and freed
// outside it.
class SpareBuffer {
 public:
  SpareBuffer() = default;
  ~SpareBuffer() { Drop(); }
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;

  // Keeps the larger of the buffer given (malloc'd, `size` bytes, now the spare's) and the one
  // kept, and frees the other.
  void Put(uint8_t* buf, int size) EXCLUDES(mu_);
  // Hands the kept buffer over, its size in *size, when it holds at least `needed` bytes; null
  // otherwise.
  uint8_t* Take(int needed, int* size) EXCLUDES(mu_);
  // Frees the kept buffer.
  void Drop() EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint8_t* buf_ GUARDED_BY(mu_) = nullptr;
  int32_t capacity_ GUARDED_BY(mu_) = 0;
};

// Grows a malloc'd buffer of *size bytes, whose first `keep` bytes matter, to at least `needed`
// bytes: with spare_from's kept buffer when it is that large, or else by realloc in steps of
// kBufferStep. False, with nothing changed, when the memory cannot be had.
bool GrowBuffer(uint8_t** buffer, int32_t* size, int needed, int keep, SpareBuffer* spare_from);

}  // namespace rpcwire
