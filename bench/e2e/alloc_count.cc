// Replaces malloc and its siblings in the benchmark executables with counting forwarders to the C
// library's own, so every allocation of the process (operator new and the shared libraries
// included) is seen.
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>

// The executable must export these for the shared libraries and modules to bind to them.
#define BENCH_EXPORT __attribute__((visibility("default")))

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t align, size_t size);
}

namespace {
// Relaxed: the figures are read after the threads that allocate have been joined or have gone
// quiet, never used to order other memory.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<int64_t> g_live{0};

void* Counted(void* p, size_t size) {
  if (p != nullptr) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void Uncount(void* p) {
  if (p != nullptr) {
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}
}  // namespace

bench::HeapCount bench::HeapNow() {
  return HeapCount{g_allocs.load(std::memory_order_relaxed),
                   g_bytes.load(std::memory_order_relaxed), g_live.load(std::memory_order_relaxed)};
}

extern "C" {

BENCH_EXPORT void* malloc(size_t size) {
  return Counted(__libc_malloc(size), size);
}

BENCH_EXPORT void* calloc(size_t n, size_t size) {
  return Counted(__libc_calloc(n, size), n * size);
}

BENCH_EXPORT void* realloc(void* p, size_t size) {
  const int64_t old = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q == nullptr && size != 0) return nullptr;  // p is untouched and still counted
  g_live.fetch_sub(old, std::memory_order_relaxed);
  return Counted(q, size);
}

BENCH_EXPORT void* memalign(size_t align, size_t size) {
  return Counted(__libc_memalign(align, size), size);
}

BENCH_EXPORT void* aligned_alloc(size_t align, size_t size) {
  return memalign(align, size);
}

BENCH_EXPORT int posix_memalign(void** out, size_t align, size_t size) {
  void* p = memalign(align, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

BENCH_EXPORT void free(void* p) {
  Uncount(p);
  __libc_free(p);
}

}  // extern "C"
