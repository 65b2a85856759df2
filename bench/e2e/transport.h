// The interface that every system under test implements for the end-to-end driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Reports one figure of the current case ("name value"); the driver prefixes system and case.
using ReportFn = void (*)(const char* name, double value);

// One client's view of a system: a connection to the echo server at 127.0.0.1:port, shared by
// `threads` caller threads. Open runs on the driver's main thread; Call runs on caller thread
// `thread` (0 .. threads-1), concurrently with the other caller threads.
class Transport {
 public:
  virtual ~Transport() = default;
  // Connects and waits (at most 10 s) until calls can be made. False on failure.
  virtual bool Open(int port, int threads, ReportFn report) = 0;
  // Sends `n` bytes and receives the echo into `out` (room for n). True when n bytes came back.
  virtual bool Call(int thread, const uint8_t* in, size_t n, uint8_t* out) = 0;
  // The server's count of heap allocations so far, for systems whose server can tell it.
  virtual bool ServerAllocs(uint64_t* count) { return false; }
  // Called on the main thread after the measured loop of a case, before Close.
  virtual void AfterCase(ReportFn report) {}
  // How the threads share the connection, one line for the report.
  virtual std::string Sharing(int threads) const = 0;
};

}  // namespace bench

// Each transport module exports this; the driver loads the module by the system's name.
extern "C" bench::Transport* bench_make_transport();
