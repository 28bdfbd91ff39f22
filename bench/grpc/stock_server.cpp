// Baseline for the server benchmark: a stock gRPC C++ asynchronous server (libgrpc++,
// completion-queue API) serving velmora.agent.v2.Agent/Noop, with one completion queue and
// one thread per processor it may run on and 64 requests posted on each queue.
//
// Usage: bench-grpc-stock-server [port] [threads]; prints "listening on <port>" once bound.
// On SIGUSR1 it prints "served <n>", and again when SIGINT or SIGTERM stops it: the replies whose
// status (OK) the library reported as sent.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "velmora/agent/v2/agent.grpc.pb.h"

namespace {

using velmora::agent::v2::Agent;
using velmora::agent::v2::NoopRequest;
using velmora::agent::v2::NoopResponse;

constexpr int kPostedPerQueue = 64;

bench::SpreadCounter served;

void report_served() {
  std::printf("served %llu\n", static_cast<unsigned long long>(served.total()));
  std::fflush(stdout);
}

// One Noop call through its two steps: the request arrives, then the reply is sent.
class NoopCall {
 public:
  NoopCall(Agent::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), writer_(&context_) {
    service_->RequestNoop(&context_, &request_, &writer_, cq_, cq_, this);
  }

  void proceed(bool ok) {
    if (!replying_) {
      if (!ok) {  // the server is shutting down
        delete this;
        return;
      }
      new NoopCall(service_, cq_);  // keep the number of posted requests constant
      replying_ = true;
      writer_.Finish(reply_, grpc::Status::OK, this);
      return;
    }
    if (ok) served.add();
    delete this;
  }

 private:
  Agent::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext context_;
  NoopRequest request_;
  NoopResponse reply_;
  grpc::ServerAsyncResponseWriter<NoopResponse> writer_;
  bool replying_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::atomic<bool> stopping{false};
  bench::on_signals(
      [&] {
        stopping = true;
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        for (auto& cq : queues) cq->Shutdown();
      },
      report_served);

  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : bench::allowed_cpus();

  Agent::AsyncService service;
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound);
  builder.RegisterService(&service);
  for (unsigned i = 0; i < threads; ++i) queues.push_back(builder.AddCompletionQueue());
  server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "Error: could not listen on port %d\n", port);
    return 1;
  }

  std::vector<std::thread> workers;
  for (auto& cq : queues) {
    for (int i = 0; i < kPostedPerQueue; ++i) new NoopCall(&service, cq.get());
    workers.emplace_back([q = cq.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) static_cast<NoopCall*>(tag)->proceed(ok);
    });
  }
  std::printf("listening on %d\n", bound);
  std::fflush(stdout);

  for (auto& w : workers) w.join();
  report_served();
  return 0;
}
