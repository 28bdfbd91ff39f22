// Test-only gRPC server: serves "velmora.test.v1.Test" on the platform gRPC server so the
// functional tests can drive deadlines, cancellation, statuses and streams without the
// agent service. Messages are plain bytes; requests are short texts.
//
// Usage: grpc-test-server [port] [threads]; prints "listening on <port>" once bound.
// VELMORA_TEST_HANDSHAKE_MS, VELMORA_TEST_CONNECTION_BUDGET and VELMORA_TEST_STALLED_OUTPUT_MS
// override the connection limits; VELMORA_PROCESS_MEMORY_BUDGET sets the process budget as the
// product reads it.

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/grpc/server.h"
#include "platform/grpc/wire_text.h"

namespace {

using velmora::grpc::Code;
using velmora::grpc::ServerCall;
using velmora::grpc::Status;

std::atomic<int> cancelled_handlers{0};

// Every message a "Tally" handler took, so a test can tell which calls' messages reached a
// handler even when the client saw the stream refused.
std::mutex tallied_mutex;
std::string tallied_messages;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

long number(const std::vector<std::string>& w, size_t i, long fallback = 0) {
  if (i >= w.size()) return fallback;
  long v = fallback;
  std::from_chars(w[i].data(), w[i].data() + w[i].size(), v);
  return v;
}

auto keep_bytes = [](std::string_view bytes) -> std::expected<std::string, Status> {
  return std::string(bytes);
};

// Counts handlers stopped by cancellation, so tests can see the work was dropped.
struct CancelProbe {
  bool completed = false;
  ~CancelProbe() {
    if (!completed) ++cancelled_handlers;
  }
};

asio::awaitable<void> sleep_ms(long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

class TestService : public velmora::grpc::Service {
 public:
  std::string_view name() const override { return "velmora.test.v1.Test"; }

  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    auto method = call->route_path().substr(name().size() + 2);
    if (method == "Bidi") co_return co_await bidi(*call);
    if (method == "Tally") co_return co_await take_all(*call, true);
    if (method == "Drain") co_return co_await take_all(*call, false);
    if (method == "Tallied") {
      // The messages "Tally" handlers took, one a line.
      std::string text;
      {
        std::lock_guard lock(tallied_mutex);
        text = tallied_messages;
      }
      call->queue_message(text);
      call->finish(Status());
      co_return;
    }
    if (method == "SlowStream") co_return co_await slow_stream(*call);
    if (method == "Hold") {
      // Answers headers and then reads nothing for "x-hold-ms" (default ten seconds), like
      // an operation that leaves its inbound stream alone.
      long hold = 10000;
      for (const auto& [k, v] : call->headers()) {
        if (k == "x-hold-ms") hold = std::atol(v.c_str());
      }
      call->send_headers();
      co_await sleep_ms(hold);
      call->finish(Status());
      co_return;
    }
    // A deadline may pass while the request is still being read: the probe covers the
    // whole handler, not only its sleep.
    std::optional<CancelProbe> probe;
    if (method == "Sleep") probe.emplace();
    if (auto status = velmora::grpc::check_request_encoding(call->headers())) {
      if (probe) probe->completed = true;
      call->finish(*status);
      co_return;
    }
    auto request = co_await velmora::grpc::read_unary<std::string>(*call, keep_bytes);
    if (!request) {
      if (probe) probe->completed = true;
      call->finish(request.error());
      co_return;
    }
    auto w = words(*request);
    if (method == "Echo") {
      call->queue_message(*request);
      call->finish(Status());
    } else if (method == "Headers") {
      // Request headers then trailers, one "name: value" line each.
      std::string text;
      for (const auto& [k, v] : call->headers()) text += fmt::format("{}: {}\n", k, v);
      text += "--\n";
      for (const auto& [k, v] : call->trailers()) text += fmt::format("{}: {}\n", k, v);
      call->queue_message(text);
      call->finish(Status());
    } else if (method == "BigHeaders") {
      // "<size>": a response header of that many bytes, then OK.
      call->send_headers({{"x-big", std::string(number(w, 0), 'b')}});
      call->queue_message("sent");
      call->finish(Status());
    } else if (method == "Sleep") {
      co_await sleep_ms(number(w, 0));
      probe->completed = true;
      call->queue_message("done");
      call->finish(Status());
    } else if (method == "Cancelled") {
      call->queue_message(std::to_string(cancelled_handlers.load()));
      call->finish(Status());
    } else if (method == "Fail") {
      // "<code> [details|-] [message...]"; metadata "x-extra: 1" and one entry of each name
      // that must be dropped from the reply.
      Status status(static_cast<Code>(number(w, 0)), "");
      auto message_at = request->find(' ');
      if (w.size() > 1) {
        if (w[1] != "-") status.details = w[1];
        message_at = request->find(' ', message_at + 1);
      }
      if (message_at != std::string::npos) status.message = request->substr(message_at + 1);
      status.metadata = {{"x-extra", "1"},          {"grpc-status", "5"},  {"te", "x"},
                         {"user-agent", "u"},       {"content-type", "c"}, {"grpc-message", "m"},
                         {"grpc-message-type", "t"}};
      call->finish(status);
    } else if (method == "Stream") {
      // "<count> <size> [<code> <message>]": count messages of size bytes, then the status.
      call->send_headers({{"x-stream", "yes"}});
      // Each message is made only once there is room for it: one waiting to be queued would
      // be held by no budget.
      for (long i = 0; i < number(w, 0); ++i) {
        auto size = static_cast<size_t>(number(w, 1));
        if (!co_await call->wait_for_room(size)) co_return;
        std::string item(size, static_cast<char>('a' + i % 26));
        if (!co_await call->send_message(item)) co_return;
      }
      Status status(static_cast<Code>(number(w, 2)), w.size() > 3 ? w[3] : "");
      call->finish(status);
    } else {
      call->finish(Status(Code::kUnimplemented, "no such test method"));
    }
  }

 private:
  // Echoes each inbound message; a read failure ends the call with that status.
  asio::awaitable<void> bidi(ServerCall& call) {
    call.send_headers();
    for (;;) {
      auto next = co_await call.read();
      if (!next) {
        call.finish(next.error());
        co_return;
      }
      if (!next->has_value()) break;
      std::string copy(**next);
      if (!co_await call.send_message(copy)) co_return;
    }
    call.finish(Status());
  }

  // Client streaming: notes each inbound message (see tallied_messages), then answers OK.
  // Takes every message of a client-streaming call. "Tally" keeps each for "Tallied"; "Drain"
  // lets each go and answers with the bytes it took (an upload that holds nothing once read).
  asio::awaitable<void> take_all(ServerCall& call, bool keep) {
    size_t taken = 0;
    for (;;) {
      auto next = co_await call.read();
      if (!next) {
        call.finish(next.error());
        co_return;
      }
      if (!next->has_value()) break;
      taken += (**next).size();
      if (keep) {
        std::lock_guard lock(tallied_mutex);
        tallied_messages.append(**next).append("\n");
      }
    }
    if (!keep) call.queue_message(std::to_string(taken));
    call.finish(Status());
  }

  // Waits "<delay ms>" before returning its stream, then sends "<count>" messages with
  // "<gap ms>" between them: the deadline covers the delay, not the stream.
  asio::awaitable<void> slow_stream(ServerCall& call) {
    auto request = co_await velmora::grpc::read_unary<std::string>(call, keep_bytes);
    if (!request) {
      call.finish(request.error());
      co_return;
    }
    auto w = words(*request);
    CancelProbe probe;
    co_await sleep_ms(number(w, 0));
    probe.completed = true;
    call.send_headers();
    for (long i = 0; i < number(w, 1); ++i) {
      co_await sleep_ms(number(w, 2));
      auto item = fmt::format("item {}", i);
      if (!co_await call.send_message(item)) co_return;
    }
    call.finish(Status());
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  velmora::grpc::ServerOptions options;
  options.threads = threads;
  // Tests of the connection limits shorten them rather than wait out the real ones.
  if (const char* ms = std::getenv("VELMORA_TEST_HANDSHAKE_MS")) {
    options.handshake_timeout = std::chrono::milliseconds(std::atol(ms));
  }
  if (const char* bytes = std::getenv("VELMORA_TEST_CONNECTION_BUDGET")) {
    options.connection_memory_budget = std::strtoull(bytes, nullptr, 10);
  }
  if (const char* ms = std::getenv("VELMORA_TEST_STALLED_OUTPUT_MS")) {
    options.stalled_output_timeout = std::chrono::milliseconds(std::atol(ms));
  }
  // As the product reads it.
  if (const char* text = std::getenv("VELMORA_PROCESS_MEMORY_BUDGET")) {
    if (auto limit = velmora::grpc::parse_memory_budget(text)) {
      velmora::grpc::MemoryBudget::process().set_limit(*limit);
    }
  }
  velmora::grpc::Server server(options);
  server.add_service(std::make_shared<TestService>());
  auto bound = server.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!bound) {
    fmt::print(stderr, "Error: {}\n", bound.error().message());
    return 1;
  }
  fmt::print("listening on {}\n", bound->port());
  std::fflush(stdout);
  auto served = server.serve();
  if (!served) {
    fmt::print(stderr, "Error: {}\n", served.error().message());
    return 1;
  }
  return 0;
}
