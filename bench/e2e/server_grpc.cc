// The gRPC echo server: the synchronous server with its own thread pool, returning the request.
#include <grpcpp/grpcpp.h>

#include "common.h"
#include "echo.grpc.pb.h"

namespace {
class EchoService final : public benchecho::Echo::Service {
  grpc::Status Call(grpc::ServerContext*, const benchecho::Blob* req,
                    benchecho::Blob* resp) override {
    resp->set_data(req->data());
    return grpc::Status::OK;
  }
};
}  // namespace

int main(int argc, char** argv) {
  // Comes first so that the threads BuildAndStart creates later inherit this thread's signal mask.
  bench::BlockStopSignal();
  if (argc < 2) return 2;
  EchoService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  // -1 lifts gRPC's default 4 MB receive limit, so larger payloads are echoed instead of refused.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // The builder keeps only the pointer; service is declared before server, so it is destroyed
  // after it.
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  bench::AnnounceReady();
  bench::WaitForStop(900);
}
