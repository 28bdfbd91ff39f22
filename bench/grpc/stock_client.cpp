// Baseline for the client benchmark: a stock gRPC C++ client (libgrpc++, completion-queue
// API, one thread) making unary velmora.agent.v2.Agent/Noop calls on one channel with a
// fixed number in flight.
//
// Usage: bench-grpc-stock-client --port P [--inflight N] [--seconds S] [--warmup S]

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "velmora/agent/v2/agent.grpc.pb.h"

namespace {

using velmora::agent::v2::Agent;
using velmora::agent::v2::NoopRequest;
using velmora::agent::v2::NoopResponse;

// One slot of the calls in flight; a new call starts in it as soon as the last one ends.
struct Slot {
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::ClientAsyncResponseReader<NoopResponse>> reader;
  NoopResponse reply;
  grpc::Status status;
  bench::Clock::time_point began;

  void start(Agent::Stub& stub, const NoopRequest& request, grpc::CompletionQueue& cq) {
    context = std::make_unique<grpc::ClientContext>();
    reply.Clear();
    began = bench::Clock::now();
    reader = stub.PrepareAsyncNoop(context.get(), request, &cq);
    reader->StartCall();
    reader->Finish(&reply, &status, this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto options = bench::parse_client_options(argc, argv);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(options.port),
                                     grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "Error: could not connect to port %u\n", options.port);
    return 1;
  }
  auto stub = Agent::NewStub(channel);
  grpc::CompletionQueue cq;
  NoopRequest request;
  bench::ClientTally tally;
  bench::Window window(options);

  std::vector<Slot> slots(options.inflight);
  for (auto& slot : slots) slot.start(*stub, request, cq);
  size_t active = slots.size();
  void* tag = nullptr;
  bool ok = false;
  while (active > 0 && cq.Next(&tag, &ok)) {
    auto* slot = static_cast<Slot*>(tag);
    bool good = ok && slot->status.ok();
    std::string error = good ? std::string() : slot->status.error_message();
    if (window.record(tally, slot->began, good, error)) {
      slot->start(*stub, request, cq);
    } else {
      --active;
    }
  }
  tally.print("stock", options, window.seconds(), window.cpu_seconds());
  return 0;
}
