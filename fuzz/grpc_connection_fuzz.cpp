// Feeds raw bytes (after the client preface) into one server connection, as if read from
// its socket, with a service that reads every message and answers; output is dropped.
//
// The first input byte picks the memory budgets, so that small ones make the connection refuse
// streams and messages (REFUSED_STREAM), hold replies back, and shed calls under process
// pressure; the rest is HTTP/2:
//   bits 0-2  the connection's budget: 0 the default, then 64, 140, 200, 280, 512 KiB, 2, 8 MiB
//             (the 64 KiB read buffer is charged from the start and a stream costs its 64 KiB
//             window and more, so 64 KiB refuses every stream and 140 KiB takes one; shedding
//             needs more than the floor of 1 MiB held, so a budget above it);
//   bits 3-4  the process budget: 0 the process's own, else a private one of 0 bytes (any
//             charge exceeds it), 64 KiB or 1 MiB;
//   bit 5     the service sends its headers with its first reply instead of at once: a call
//             that has not done either yet is one the connection may shed;
//   bits 6-7  unused, 0 in the seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "platform/grpc/connection.h"

namespace {

// Calls that reached the service (the replay test checks the seeds get that far).
size_t served_calls = 0;
// Whether the service sends its headers before reading (control bit 5 clear).
bool headers_first = true;

class EchoService final : public velmora::grpc::Service {
 public:
  std::string_view name() const override { return "f.S"; }
  asio::awaitable<void> serve(std::shared_ptr<velmora::grpc::ServerCall> call) override {
    ++served_calls;
    if (headers_first) call->send_headers();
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

constexpr std::array<size_t, 8> kConnectionBudgets = {velmora::grpc::kConnectionMemoryBudget,
                                                      64u << 10,
                                                      140u << 10,
                                                      200u << 10,
                                                      280u << 10,
                                                      512u << 10,
                                                      2u << 20,
                                                      8u << 20};
constexpr std::array<size_t, 3> kProcessBudgets = {0, 64u << 10, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto router = [] {
    auto r = std::make_shared<velmora::grpc::Router>();
    r->add(std::make_shared<EchoService>());
    return r;
  }();
  const uint8_t control = size > 0 ? data[0] : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  headers_first = (control & 0x20) == 0;
  velmora::grpc::ConnectionLimits limits;
  limits.memory_budget = kConnectionBudgets[control & 7];
  // Outlives the connection, which gives back what it reported on its way out.
  std::optional<velmora::grpc::MemoryBudget> process;
  if (const unsigned pick = (control >> 3) & 3; pick != 0) {
    process.emplace(kProcessBudgets[pick - 1]);
    limits.process_budget = &*process;
  }
  asio::io_context context(1);
  auto connection = std::make_shared<velmora::grpc::Connection>(asio::ip::tcp::socket(context),
                                                                router, std::move(limits));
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
