// What the three echo servers share: the frame (4-byte little-endian length, then the payload),
// the two control frames the client driver sends, and the process figures they report.
// Builds on Linux and with MinGW; nothing here belongs to the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <psapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/resource.h>
#endif

namespace loopbench {

// Larger frames close the connection: the servers are for small echoes only.
constexpr uint32_t kMaxPayload = 1 << 20;

// Control payloads, told apart from echo payloads by their exact bytes.
constexpr char kStat[] = "?stat";  // reply: "cpu_us threads rss_kib vm_kib"
constexpr char kQuit[] = "?quit";  // the server process ends at once
constexpr size_t kCtlLen = 5;

inline uint32_t get_le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

inline void put_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char(v >> (8 * i));
}

// CPU time of the whole process (all threads, user + system), its threads, resident and virtual
// size, as the text of a stat reply.
inline std::string process_figures() {
  unsigned long long cpu_us = 0, rss_kib = 0, vm_kib = 0;
  unsigned threads = 0;
#ifdef _WIN32
  FILETIME c, e, k, u;
  if (GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u)) {
    auto t = [](FILETIME f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    cpu_us = (t(k) + t(u)) / 10;  // 100 ns units
  }
  PROCESS_MEMORY_COUNTERS pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    rss_kib = pmc.WorkingSetSize / 1024;
    vm_kib = pmc.PagefileUsage / 1024;
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    DWORD me = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
      if (te.th32OwnerProcessID == me) ++threads;
    CloseHandle(snap);
  }
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  cpu_us = (unsigned long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000ULL +
           (unsigned long long)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strncmp(line, "VmRSS:", 6)) rss_kib = std::strtoull(line + 6, nullptr, 10);
      if (!std::strncmp(line, "VmSize:", 7)) vm_kib = std::strtoull(line + 7, nullptr, 10);
      if (!std::strncmp(line, "Threads:", 8))
        threads = unsigned(std::strtoul(line + 8, nullptr, 10));
    }
    std::fclose(f);
  }
#endif
  char buf[128];
  std::snprintf(buf, sizeof buf, "%llu %u %llu %llu", cpu_us, threads, rss_kib, vm_kib);
  return buf;
}

// Takes every whole frame from data[0, n) and appends its reply to out (the frame itself, or a
// stat reply). Returns the bytes used, or -1 when a frame is too long. A quit frame ends the
// process.
inline long take_frames(const char* data, size_t n, std::string& out) {
  size_t used = 0;
  while (n - used >= 4) {
    uint32_t len = get_le32(data + used);
    if (len > kMaxPayload) return -1;
    if (n - used - 4 < len) break;
    const char* p = data + used + 4;
    if (len == kCtlLen && !std::memcmp(p, kStat, kCtlLen)) {
      std::string s = process_figures();
      char hdr[4];
      put_le32(hdr, uint32_t(s.size()));
      out.append(hdr, 4).append(s);
    } else if (len == kCtlLen && !std::memcmp(p, kQuit, kCtlLen)) {
      std::fflush(nullptr);
      std::_Exit(0);
    } else {
      out.append(data + used, 4 + len);
    }
    used += 4 + len;
  }
  return long(used);
}

inline int arg_int(int argc, char** argv, int i, int dflt) {
  return argc > i ? std::atoi(argv[i]) : dflt;
}

}  // namespace loopbench
