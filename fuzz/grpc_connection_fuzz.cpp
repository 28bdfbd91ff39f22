// Feeds raw bytes (after the client preface) into one server connection, as if read from
// its socket, with a service that reads every message and answers; output is dropped.
#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/io_context.hpp>

#include "platform/grpc/connection.h"

namespace {

// Calls that reached the service (the replay test checks the seeds get that far).
size_t served_calls = 0;

class EchoService final : public velmora::grpc::Service {
 public:
  std::string_view name() const override { return "f.S"; }
  asio::awaitable<void> serve(std::shared_ptr<velmora::grpc::ServerCall> call) override {
    ++served_calls;
    call->send_headers();
    for (;;) {
      auto next = co_await call->read();
      if (!next) {
        call->finish(next.error());
        co_return;
      }
      if (!next->has_value()) break;
      std::string copy(**next);
      if (!co_await call->send_message(copy)) co_return;
    }
    call->finish(velmora::grpc::Status());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto router = [] {
    auto r = std::make_shared<velmora::grpc::Router>();
    r->add(std::make_shared<EchoService>());
    return r;
  }();
  asio::io_context context(1);
  auto connection =
      std::make_shared<velmora::grpc::Connection>(asio::ip::tcp::socket(context), router);
  connection->discard_output_for_test();
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  // A loop that runs out of work stops; restart it before each round.
  auto run_ready = [&] {
    context.restart();
    context.poll();
  };
  // Two reads, so a frame split across reads is exercised too.
  size_t half = input.size() / 2;
  if (connection->receive_for_test(std::string_view(input).substr(0, half))) {
    run_ready();
    connection->receive_for_test(std::string_view(input).substr(half));
  }
  run_ready();
  connection.reset();
  run_ready();
  return 0;
}
