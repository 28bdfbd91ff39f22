// Our side of the client benchmark: unary velmora.agent.v2.Agent/Noop calls over one of our
// client channels with a fixed number in flight. With --loops 0 the callers run on the loop
// the channel was made on; with --loops N they are spread over N worker loops of their own,
// as handlers on the server's worker loops use the server state's shared channel (each loop
// then has a connection of its own).
//
// Usage: bench-grpc-client --port P [--inflight N] [--seconds S] [--warmup S] [--loops N]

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
  // --loops is ours alone; the rest are the common options.
  unsigned loops = 0;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--loops" || arg == "--split") && i + 1 < argc) {
      loops = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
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

  // The channel is made on its own loop; callers run there (--loops 0) or on worker loops
  // of their own, each run by one thread.
  asio::io_context channel_loop(1);
  auto channel_work = asio::make_work_guard(channel_loop);
  std::thread channel_thread([&] { channel_loop.run(); });
  std::optional<Channel> channel;
  std::string connect_error;
  auto connect = [&]() -> asio::awaitable<void> {
    auto connected = co_await Channel::connect(channel_loop.get_executor(), *endpoint);
    if (connected) {
      channel = std::move(*connected);
    } else {
      connect_error = connected.error();
    }
  };
  asio::co_spawn(channel_loop, connect, asio::use_future).get();
  if (!channel) {
    std::fprintf(stderr, "Error: %s\n", connect_error.c_str());
    return 1;
  }

  struct CallLoop {
    asio::io_context* context;
    std::unique_ptr<asio::io_context> owned;
    bench::ClientTally tally;
    std::optional<bench::Window> window;  // each loop's own copy: its processor marks are unused
  };
  bench::Window window(options);
  std::vector<std::unique_ptr<CallLoop>> call_loops;
  for (unsigned i = 0; i < std::max(1u, loops); ++i) {
    auto loop = std::make_unique<CallLoop>();
    if (loops == 0) {
      loop->context = &channel_loop;
    } else {
      loop->owned = std::make_unique<asio::io_context>(1);
      loop->context = loop->owned.get();
    }
    loop->window.emplace(window);
    call_loops.push_back(std::move(loop));
  }
  for (unsigned i = 0; i < options.inflight; ++i) {
    auto& loop = *call_loops[i % call_loops.size()];
    asio::co_spawn(*loop.context, caller(*channel, *loop.window, loop.tally), asio::detached);
  }
  std::vector<std::thread> threads;
  if (loops != 0) {
    for (auto& loop : call_loops) {
      threads.emplace_back([context = loop->context] { context->run(); });
    }
  }
  // The process's processor time over the measured window, taken here: the callers only
  // count their calls.
  std::this_thread::sleep_until(window.start);
  double cpu_start = bench::process_cpu_seconds();
  std::this_thread::sleep_until(window.end);
  double cpu_end = bench::process_cpu_seconds();
  // Give the calls in flight at the deadline time to finish, so every caller has stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  bench::ClientTally total;
  for (auto& loop : call_loops) {
    loop->context->stop();
    total.latencies_us.insert(total.latencies_us.end(), loop->tally.latencies_us.begin(),
                              loop->tally.latencies_us.end());
    total.errors += loop->tally.errors;
    total.warmup_calls += loop->tally.warmup_calls;
    if (total.first_error.empty()) total.first_error = loop->tally.first_error;
  }
  for (auto& thread : threads) thread.join();
  std::string name = loops == 0 ? "velmora" : "velmora-loops" + std::to_string(loops);
  total.print(name, options, window.seconds(), cpu_end - cpu_start);
  channel_loop.stop();
  channel_thread.join();
  std::fflush(stdout);
  std::_Exit(0);  // skip tearing down a channel with calls possibly still parked on it
}
