// bench-file-store: the record store of the file-relay benchmark, on our own gRPC server, so
// that the store is never what limits the relay. StreamDownloadedFile streams <chunks> chunks
// of <chunk> bytes; every other store or reconfiguration call (the start-up probes) gets an
// empty reply.
//
// Usage: bench-file-store [threads] [chunk bytes] [chunks]; prints "listening on <port>".

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_common.h"
#include "platform/grpc/server.h"
#include "velmora/store/v1/file_info.vpb.h"

namespace {

using ::velmora::grpc::ServerCall;
using ::velmora::grpc::Status;

class FileStore final : public ::velmora::grpc::Service {
 public:
  FileStore(std::string name, std::string chunk, long chunks)
      : name_(std::move(name)), chunk_(std::move(chunk)), chunks_(chunks) {}

  std::string_view name() const override { return name_; }

  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    for (;;) {
      auto next = co_await call->read();
      if (!next) {
        call->finish(next.error());
        co_return;
      }
      if (!next->has_value()) break;
    }
    call->send_headers();
    if (call->route_path() == "/velmora.store.v1.Store/StreamDownloadedFile") {
      for (long i = 0; i < chunks_; ++i) {
        if (!co_await call->send_message(chunk_)) co_return;
      }
    } else {
      call->queue_message("");
    }
    call->finish(Status());
  }

 private:
  std::string name_;
  std::string chunk_;
  long chunks_;
};

}  // namespace

int main(int argc, char** argv) {
  velmora::grpc::Server* running = nullptr;
  bench::on_signals(
      [&] {
        if (running) running->stop();
      },
      [] {});
  velmora::grpc::ServerOptions options;
  options.threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2;
  std::size_t chunk_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64 * 1024;
  long chunks = argc > 3 ? std::atol(argv[3]) : 4096;
  ::velmora::store::v1::StreamDownloadedFileResponse chunk;
  chunk.chunk = std::string(chunk_bytes, 'v');
  velmora::grpc::Server server(options);
  server.add_service(
      std::make_shared<FileStore>("velmora.store.v1.Store", chunk.encode_to_string(), chunks));
  server.add_service(std::make_shared<FileStore>("velmora.reconfig.v1.Reconfig", "", 0));
  auto bound = server.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!bound) {
    std::fprintf(stderr, "Error: %s\n", bound.error().message().c_str());
    return 1;
  }
  running = &server;
  std::printf("listening on %u\n", bound->port());
  std::fflush(stdout);
  auto ended = server.serve();
  return ended ? 0 : 1;
}
