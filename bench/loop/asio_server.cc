// Echo server on standalone Asio: one io_context run by a fixed number of threads, every
// connection a chain of async_read_some / async_write with its own buffers.
// Usage: asio_server PORT [threads=2] [lifetime_s=600]
#include <asio.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "frame.h"

using asio::ip::tcp;

namespace {

constexpr size_t kInitialIn = 4096;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : sock_(std::move(s)), in_(kInitialIn) {}

  void Read() {
    if (have_ == in_.size()) in_.resize(in_.size() * 2);  // a frame longer than the buffer
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                          [self](const asio::error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

 private:
  void OnRead(const asio::error_code& ec, size_t n) {
    if (ec) return;  // the last reference goes, the socket closes
    have_ += n;
    long used = loopbench::take_frames(in_.data(), have_, out_);
    if (used < 0) return;
    std::memmove(in_.data(), in_.data() + used, have_ - size_t(used));
    have_ -= size_t(used);
    if (out_.empty()) return Read();
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_), [self](const asio::error_code& wec, size_t) {
      if (wec) return;
      self->out_.clear();
      self->Read();
    });
  }

  tcp::socket sock_;
  std::vector<char> in_;
  size_t have_ = 0;
  std::string out_;
};

void Accept(tcp::acceptor& acc) {
  acc.async_accept([&acc](const asio::error_code& ec, tcp::socket s) {
    if (!ec) {
      asio::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(s))->Read();
    }
    Accept(acc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = loopbench::arg_int(argc, argv, 1, 0);
  int threads = loopbench::arg_int(argc, argv, 2, 2);
  int lifetime = loopbench::arg_int(argc, argv, 3, 600);
  asio::io_context ctx(threads);
  tcp::acceptor acc(ctx);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  Accept(acc);
  // Every run is bounded even when the driver never sends its quit frame.
  asio::steady_timer bound(ctx, std::chrono::seconds(lifetime));
  bound.async_wait([&ctx](const asio::error_code&) { ctx.stop(); });
  std::printf("listening %d\n", int(acc.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}
