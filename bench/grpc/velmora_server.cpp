// Our side of the server benchmark: the agent service (AgentServer with the default
// operations, as the product serves Noop) on our gRPC server, one worker loop per processor
// this process may run on (taskset), on 127.0.0.1.
//
// Usage: bench-grpc-server [port] [threads]; prints "listening on <port>" once bound. On
// SIGUSR1 it prints "served <n>", and again when SIGINT or SIGTERM stops it: the Noop operations
// that completed with a reply.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent_server/src/v2/agent_server.h"
#include "bench_common.h"
#include "platform/grpc/server.h"

namespace {

using namespace velmora_agent_server::v2;

bench::SpreadCounter served;

void report_served() {
  std::printf("served %llu\n", static_cast<unsigned long long>(served.total()));
  std::fflush(stdout);
}

// The default Noop reply, counted.
class CountingAgent final : public Agent {
 public:
  asio::awaitable<Result<agentpb::NoopResponse>> noop(Request<agentpb::NoopRequest>) override {
    served.add();
    co_return Response<agentpb::NoopResponse>();
  }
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
  server.add_service(AgentServer::from_arc(std::make_shared<CountingAgent>()));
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
