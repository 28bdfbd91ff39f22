// Our side of the client benchmark: unary velmora.agent.v2.Agent/Noop calls over one of our
// client channels with a fixed number in flight. The callers and the channel share one event
// loop on one thread, the shape with no hand-off between threads; --split puts the callers on
// a second loop, as handlers on the server's worker loops reach a shared channel.
//
// Usage: bench-grpc-client --port P [--inflight N] [--seconds S] [--warmup S] [--split 1]

#include <asio.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "platform/grpc/client.h"
#include "platform/tls/client_tls.h"
#include "velmora/agent/v2/agent.vpb.h"

namespace {

using velmora::grpc::Channel;
namespace agentpb = velmora::agent::v2;

constexpr std::string_view kNoopPath = "/velmora.agent.v2.Agent/Noop";

asio::awaitable<void> caller(const Channel& channel, bench::Window& window,
                             bench::ClientTally& tally) {
  agentpb::NoopRequest request;
  for (;;) {
    auto began = bench::Clock::now();
    auto reply =
        co_await velmora::grpc::unary_call<agentpb::NoopResponse>(channel, kNoopPath, request);
    std::string error = reply ? std::string() : reply.error().message;
    if (!window.record(tally, began, reply.has_value(), error)) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --split is ours alone; the rest are the common options.
  bool split = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--split" && i + 1 < argc) {
      split = std::atoi(argv[++i]) != 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  auto options = bench::parse_client_options(static_cast<int>(rest.size()), rest.data());
  auto endpoint = velmora::grpc::Endpoint::from_uri(
      "http://127.0.0.1:" + std::to_string(options.port), velmora::tls::ClientSettings{});
  if (!endpoint) {
    std::fprintf(stderr, "Error: %s\n", endpoint.error().c_str());
    return 1;
  }

  asio::io_context channel_loop(1);
  asio::io_context call_loop_storage(1);
  asio::io_context& call_loop = split ? call_loop_storage : channel_loop;
  auto channel_work = asio::make_work_guard(channel_loop);
  auto call_work = asio::make_work_guard(call_loop);
  std::thread channel_thread;
  if (split) channel_thread = std::thread([&] { channel_loop.run(); });

  std::optional<Channel> channel;
  std::string connect_error;
  bench::ClientTally tally;
  std::optional<bench::Window> window;
  unsigned running = 0;
  auto caller_done = [&](std::exception_ptr) {
    if (--running == 0) call_loop.stop();
  };
  asio::co_spawn(
      call_loop,
      [&]() -> asio::awaitable<void> {
        auto connected = co_await Channel::connect(channel_loop.get_executor(), *endpoint);
        if (!connected) {
          connect_error = connected.error();
          call_loop.stop();
          co_return;
        }
        channel = std::move(*connected);
        window.emplace(options);
        running = options.inflight;
        for (unsigned i = 0; i < options.inflight; ++i) {
          asio::co_spawn(call_loop, caller(*channel, *window, tally), caller_done);
        }
      },
      asio::detached);
  call_loop.run();

  if (!connect_error.empty()) {
    std::fprintf(stderr, "Error: %s\n", connect_error.c_str());
    return 1;
  }
  tally.print(split ? "velmora-split" : "velmora", options, window->seconds(),
              window->cpu_seconds());
  channel_loop.stop();
  if (channel_thread.joinable()) channel_thread.join();
  std::fflush(stdout);
  std::_Exit(0);  // skip tearing down a channel with calls possibly still parked on it
}
