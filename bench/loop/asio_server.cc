// Echo server on standalone Asio with a fixed number of threads, in two layouts and two styles:
//   shared      one io_context run by every thread (Asio's usual thread pool)
//   per-thread  one io_context per thread, each run by its own thread; connections dealt in turn
//   read        each connection a chain of async_read_some / async_write into its own 4 KiB buffer
//   wait        async_wait for readability, then a non-blocking read into the thread's buffer; a
//               connection keeps only a partial frame and unsent reply bytes (as the epoll server)
// Usage: asio_server PORT [threads=2] [lifetime_s=600] [shared|per-thread] [read|wait]
#include <asio.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "frame.h"

using asio::ip::tcp;

namespace {

constexpr size_t kInitialIn = 4096;

constexpr size_t kReadChunk = 64 * 1024;
bool wait_style = false;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : sock_(std::move(s)) {
    if (!wait_style) in_.resize(kInitialIn);
  }

  void Read() {
    auto self = shared_from_this();
    if (wait_style) {
      sock_.async_wait(tcp::socket::wait_read,
                       [self](const asio::error_code& ec) { self->OnReadable(ec); });
      return;
    }
    if (have_ == in_.size()) in_.resize(in_.size() * 2);  // a frame longer than the buffer
    sock_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                          [self](const asio::error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

 private:
  void OnReadable(const asio::error_code& ec) {
    if (ec) return;
    thread_local std::vector<char> buf(kReadChunk);
    asio::error_code rec;
    size_t n = sock_.read_some(asio::buffer(buf), rec);
    if (rec == asio::error::would_block) return Read();
    if (rec) return;
    const char* data = buf.data();
    size_t have = n;
    if (!partial_.empty()) {
      partial_.append(data, have);
      data = partial_.data();
      have = partial_.size();
    }
    long used = loopbench::take_frames(data, have, out_);
    if (used < 0) return;
    if (!partial_.empty()) {
      partial_.erase(0, size_t(used));
    } else if (size_t(used) < have) {
      partial_.assign(data + used, have - size_t(used));
    }
    Write();
  }

  void Write() {
    if (out_.empty()) return Read();
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_), [self](const asio::error_code& wec, size_t) {
      if (wec) return;
      self->out_.clear();
      self->Read();
    });
  }

  void OnRead(const asio::error_code& ec, size_t n) {
    if (ec) return;  // the last reference goes, the socket closes
    have_ += n;
    long used = loopbench::take_frames(in_.data(), have_, out_);
    if (used < 0) return;
    std::memmove(in_.data(), in_.data() + used, have_ - size_t(used));
    have_ -= size_t(used);
    Write();
  }

  tcp::socket sock_;
  std::vector<char> in_;
  size_t have_ = 0;
  std::string partial_;  // wait style: a frame not yet whole
  std::string out_;
};

std::vector<std::unique_ptr<asio::io_context>> ctxs;
size_t next_ctx = 0;  // touched by the accepting handler only, which never runs twice at once

void Accept(tcp::acceptor& acc) {
  asio::io_context& to = *ctxs[next_ctx];
  next_ctx = (next_ctx + 1) % ctxs.size();
  acc.async_accept(to, [&acc](const asio::error_code& ec, tcp::socket s) {
    if (!ec) {
      asio::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      if (wait_style) s.non_blocking(true, ignored);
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
  bool per_thread = argc > 4 && std::string(argv[4]) == "per-thread";
  wait_style = argc > 5 && std::string(argv[5]) == "wait";
  size_t nctx = per_thread ? size_t(threads) : 1;
  for (size_t i = 0; i < nctx; ++i)
    ctxs.push_back(std::make_unique<asio::io_context>(per_thread ? 1 : threads));
  asio::io_context& ctx = *ctxs[0];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& c : ctxs) keep.push_back(asio::make_work_guard(*c));
  tcp::acceptor acc(ctx);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  Accept(acc);
  // Every run is bounded even when the driver never sends its quit frame.
  asio::steady_timer bound(ctx, std::chrono::seconds(lifetime));
  bound.async_wait([](const asio::error_code&) {
    for (auto& c : ctxs) c->stop();
  });
  std::printf("listening %d\n", int(acc.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    asio::io_context& mine = *ctxs[per_thread ? size_t(i) : 0];
    pool.emplace_back([&mine] { mine.run(); });
  }
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}
