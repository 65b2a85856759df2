// Fixtures shared by osbase's tests, one test file per osbase source file (or OS pair).
#pragma once

#include <cstdint>

#include "osbase.h"

namespace osbase_test {

// Generous bounds: long enough for a loaded machine, short enough that a hang fails the test.
constexpr int kLongMs = 10000;
constexpr int kQuietMs = 200;  // how long a thread that must stay blocked is watched

// Closes an event or thread handle at the end of a scope.
struct Handle {
  explicit Handle(int64_t value) : h(value) {}
  ~Handle() { sys_CloseHandle(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int64_t h;
};

}  // namespace osbase_test
