// Growing the channel's buffers, and the large buffer kept between large calls.
#include "netfun/buffers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "netfun/frame.h"

namespace rpcwire {

namespace {
std::atomic<int64_t> g_growth_limit{-1};
}  // namespace

void SetBufferGrowthLimitForTesting(int64_t bytes) {
  g_growth_limit.store(bytes, std::memory_order_relaxed);
}

void SpareBuffer::Put(uint8_t* buf, int size) {
  uint8_t* drop = buf;
  {
    MutexLock guard(mu_);
    if (size > capacity_) {
      drop = buf_;
      buf_ = buf;
      capacity_ = size;
    }
  }
  std::free(drop);
}

uint8_t* SpareBuffer::Take(int needed, int* size) {
  MutexLock guard(mu_);
  if (buf_ == nullptr || capacity_ < needed) return nullptr;
  uint8_t* taken = buf_;
  *size = capacity_;
  buf_ = nullptr;
  capacity_ = 0;
  return taken;
}

void SpareBuffer::Drop() {
  uint8_t* drop;
  {
    MutexLock guard(mu_);
    drop = buf_;
    buf_ = nullptr;
    capacity_ = 0;
  }
  std::free(drop);
}

bool GrowBuffer(uint8_t** buffer, int32_t* size, int needed, int keep, SpareBuffer* spare_from) {
  if (needed <= *size) return true;
  int spare_size = 0;
  uint8_t* spare = spare_from != nullptr ? spare_from->Take(needed, &spare_size) : nullptr;
  if (spare != nullptr) {
    if (keep > 0) std::memcpy(spare, *buffer, static_cast<size_t>(keep));
    std::free(*buffer);
    *buffer = spare;
    *size = spare_size;
    return true;
  }
  int64_t grown = *size;
  while (grown < needed) grown += kBufferStep;
  const int64_t limit = g_growth_limit.load(std::memory_order_relaxed);
  if (limit >= 0 && grown > limit) return false;
  // realloc: a large block grows in place or is remapped rather than copied, and every byte is
  // kept, the `keep` that matter among them.
  void* bigger = std::realloc(*buffer, static_cast<size_t>(grown));
  if (bigger == nullptr) return false;
  *buffer = static_cast<uint8_t*>(bigger);
  *size = static_cast<int32_t>(grown);
  return true;
}

}  // namespace rpcwire
