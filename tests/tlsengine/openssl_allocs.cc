// OpenSSL's allocations counted through its own allocator hooks.
#include "openssl_allocs.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace tlstest {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* CountedMalloc(size_t n, const char*, int) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) {
  std::free(p);
}

const bool g_installed = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

bool AllocationCounterInstalled() {
  return g_installed;
}

long CountAllocations(bool on) {
  g_counting.store(on);
  return on ? g_allocations.exchange(0) : g_allocations.load();
}

}  // namespace tlstest
