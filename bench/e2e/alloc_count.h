// Counts heap allocations of the whole process, so a benchmark can tell what a call allocates.
#pragma once

#include <cstdint>

namespace bench {

struct HeapCount {
  uint64_t allocs;     // malloc, calloc and realloc calls that returned memory
  uint64_t bytes;      // bytes those calls asked for
  int64_t live_bytes;  // usable bytes allocated and not yet freed
};

// A snapshot of the counters; cheap, lock-free.
__attribute__((visibility("default"))) HeapCount HeapNow();

}  // namespace bench
