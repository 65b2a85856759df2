// The gRPC transport: synchronous unary calls on one channel (one HTTP/2 connection) whose stub
// every caller thread shares; concurrent calls are HTTP/2 streams on that connection.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>

#include "echo.grpc.pb.h"
#include "transport.h"

namespace {

class GrpcTransport : public bench::Transport {
 public:
  bool Open(int port, int, bench::ReportFn) override {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), args);
    // A gRPC channel connects lazily; waiting here keeps connection setup out of the first call
    // and makes Open fail if the server can't be reached in 10 seconds.
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      return false;
    }
    stub_ = benchecho::Echo::NewStub(channel_);
    return true;
  }

  // The thread index is not needed because a stub may be used from several threads at once. The
  // context is local because a ClientContext serves a single call.
  bool Call(int, const uint8_t* in, size_t n, uint8_t* out) override {
    grpc::ClientContext ctx;
    benchecho::Blob req, resp;
    req.set_data(in, n);
    // The size is checked before the copy, so a reply of another length fails the call and out
    // never receives more than n bytes.
    if (!stub_->Call(&ctx, req, &resp).ok() || resp.data().size() != n) return false;
    std::memcpy(out, resp.data().data(), n);
    return true;
  }

  std::string Sharing(int) const override {
    return "one grpc::Channel (one HTTP/2 connection), one stub shared by all callers";
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<benchecho::Echo::Stub> stub_;
};

}  // namespace

// C linkage keeps the name unmangled and the visibility attribute exports it, so it can be looked
// up by name at run time.
extern "C" __attribute__((visibility("default"))) bench::Transport* bench_make_transport() {
  return new GrpcTransport;
}
