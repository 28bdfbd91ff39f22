// The benchmark's record store and reconfiguration service: both services on our own gRPC
// server, answering every call at once with a canned reply (canned_store.h), so that the
// measured server's own work dominates. Run it on processors of its own (taskset).
//
// Usage: bench-handlers-store [port] [threads]; prints "listening on <port>" once bound. On
// SIGUSR1 it prints "served <n>": the calls answered so far.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_common.h"
#include "canned_store.h"
#include "platform/grpc/server.h"

namespace {

bench::SpreadCounter served;

void report_served() {
  std::printf("served %llu\n", static_cast<unsigned long long>(served.total()));
  std::fflush(stdout);
}

class CannedService final : public velmora::grpc::Service {
 public:
  explicit CannedService(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

  asio::awaitable<void> serve(std::shared_ptr<velmora::grpc::ServerCall> call) override {
    std::string request;
    for (;;) {
      auto next = co_await call->read();
      if (!next) {
        call->finish(next.error());
        co_return;
      }
      if (!next->has_value()) break;
      request.assign(**next);
    }
    auto reply = bench::handlers::canned_reply(call->route_path(), request);
    if (!reply) {
      call->finish(reply.error());
      co_return;
    }
    call->queue_message(*reply);
    call->finish(velmora::grpc::Status());
    served.add();
  }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  velmora::grpc::Server* running = nullptr;
  std::atomic<bool> stop_asked{false};
  bench::on_signals(
      [&] {
        stop_asked = true;
        if (running) running->stop();
      },
      report_served);

  auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  velmora::grpc::ServerOptions options;
  options.threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : bench::allowed_cpus();
  velmora::grpc::Server server(options);
  server.add_service(std::make_shared<CannedService>("velmora.store.v1.Store"));
  server.add_service(std::make_shared<CannedService>("velmora.reconfig.v1.Reconfig"));
  auto bound = server.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!bound) {
    std::fprintf(stderr, "Error: %s\n", bound.error().message().c_str());
    return 1;
  }
  running = &server;
  std::printf("listening on %u\n", bound->port());
  std::fflush(stdout);
  if (!stop_asked) {
    auto served_ok = server.serve();
    if (!served_ok) {
      std::fprintf(stderr, "Error: %s\n", served_ok.error().message().c_str());
      return 1;
    }
  }
  report_served();
  return 0;
}
