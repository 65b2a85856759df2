// What the TLS prototype's parts share: the workload and its figures.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>

namespace tlsbench {

using Clock = std::chrono::steady_clock;

// Small calls: 16 bytes each way, 20,000 timed after 2,000 warm-up; large: a 64 MiB echo, the
// median of 5 after one warm-up. MB/s one way = 2 x payload / round trip.
constexpr int kWarmup = 2000;
constexpr int kCalls = 20000;
constexpr size_t kSmall = 16;
constexpr size_t kLarge = 64u << 20;
constexpr int kLargeRounds = 5;

struct Result {
  double p50_us = 0, p99_us = 0, mb_per_s = 0, rtt64_ms = 0, handshake_ms = 0;
  // Processor time of the whole process (client and server sides together): per small call in
  // µs, and per MiB echoed in ms. Unlike wall-clock figures it barely moves when other work
  // shares the machine.
  double cpu_us_per_call = 0, cpu_ms_per_mib = 0;
  const char* cipher = nullptr;  // TLS only: the negotiated suite (a static string of OpenSSL)
};

inline double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Processor time used by this process so far, in µs.
inline double CpuUs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

[[noreturn]] void Die(const char* what);

// The real rpcwire channel on 127.0.0.1, for reference (channel_echo.cc: rpcwire.h and OpenSSL's
// headers cannot meet in one file, both name ERR_STATE).
Result RunChannel(const char* tls_dir);

}  // namespace tlsbench
