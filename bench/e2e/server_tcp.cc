// The raw TCP echo server: one thread per connection reads a length-prefixed payload and writes
// it back.
#include <arpa/inet.h>

#include <thread>
#include <vector>

#include "common.h"
#include "tcp_io.h"

namespace {
void Serve(int fd) {
  bench::NoDelay(fd);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    uint32_t n;
    if (!bench::ReadLength(fd, &n)) break;
    if (n > buf.size()) buf.resize(n);
    if (!bench::ReadAll(fd, buf.data(), n) || !bench::WriteFrame(fd, buf.data(), n)) break;
  }
  close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0) return 1;
  std::thread([ls] {
    // The driver makes one connection per case; the loop ends with the process.
    for (;;) {
      const int fd = accept(ls, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(Serve, fd).detach();
    }
  }).detach();
  bench::AnnounceReady();
  bench::WaitForStop(900);
}
