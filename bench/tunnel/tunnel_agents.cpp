// The agents of the tunnel load: N agents, each on a connection (a Channel) of its own. Each
// calls Startup and then holds a Tunnel on one server instance (both with the API key as
// bearer), binds it to its own device and answers every frame as an agent does: heartbeats
// with a NoopResponse, relayed CollectMetricsRequests with a CollectMetricsResponse, the two
// Redfish inventory requests of the binding with an error (no Redfish on this host). Agent i
// is "agent-<prefix><i>"; every frame it sends has the id (i << 32) + a counter, so a reply
// that comes back through TunnelRpc names its agent. Agents are spread over a few loops.
//
// Driven by a runner (run_tunnel_load.py) over standard input, one command a line; each
// answer is one line of JSON on standard output:
//   bound                       waits until every agent is bound (or has ended)
//   beats start                 forgets the heartbeats seen so far and records from now
//   beats report <expect_s>     heartbeat spacing since "beats start" at every agent
//   rpc <port> <count> <chans>  <count> concurrent TunnelRpc calls through the instance on
//                               <port>, over <chans> channels, each checked for its agent
//   quit
//
// Usage: bench-tunnel-agents --port P --key K [--agents N] [--loops L] [--prefix bench-dev-]
//        [--parallel M]   (agents connecting and binding at once)

#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/grpc/client.h"
#include "platform/tls/client_tls.h"
#include "velmora/agent/v2/startup.vpb.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

namespace agentpb = velmora::agent::v2;
using velmora::grpc::Channel;
using velmora::grpc::Endpoint;
using Clock = std::chrono::steady_clock;
using ToServer = agentpb::TunnelAgentToServer;
using ToAgent = agentpb::TunnelServerToAgent;
using ToAgentCase = ToAgent::MessageType::Case;

constexpr std::string_view kStartupPath = "/velmora.agent.v2.Agent/Startup";
constexpr std::string_view kTunnelPath = "/velmora.agent.v2.Agent/Tunnel";
constexpr std::string_view kTunnelRpcPath = "/velmora.agent.v2.Agent/TunnelRpc";

struct Options {
  unsigned port = 0;
  std::string key;
  unsigned agents = 10000;
  unsigned loops = 4;
  unsigned parallel = 256;
  std::string prefix = "bench-dev-";
};

struct Agent {
  uint64_t number = 0;
  uint32_t sent = 0;
  int inventory_requests = 0;
  bool bound = false;
  bool ended = false;
  std::vector<int64_t> beats;  // arrival times (steady clock, ns); touched on its loop only

  uint64_t next_id() { return (number << 32) + ++sent; }
};

struct Shared {
  Options options;
  Endpoint endpoint;
  std::atomic<unsigned> settled{0};  // bound or ended before binding
  std::atomic<unsigned> bound{0};
  std::atomic<unsigned> ended{0};
  std::atomic<unsigned> in_flight{0};
  std::atomic<bool> recording{false};
  std::mutex mutex;
  std::string first_end;  // why the first agent's tunnel ended
};

struct Loop {
  asio::io_context io{1};
  std::vector<std::unique_ptr<Agent>> agents;
  std::thread thread;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The agent's answer to one frame, or nothing for frames an agent does not answer.
std::optional<ToServer> answer(Agent& agent, const ToAgent& frame) {
  ToServer reply;
  reply.id = agent.next_id();
  reply.response_to_id = frame.id;
  switch (frame.message_type.which()) {
    case ToAgentCase::kNoopRequest:
      reply.message_type.set_noop_response();
      return reply;
    case ToAgentCase::kCollectMetricsRequest:
      reply.message_type.set_collect_metrics_response();
      return reply;
    case ToAgentCase::kNoopResponse:
    case ToAgentCase::kError:
    case ToAgentCase::kConfigChangedEvent:
    case ToAgentCase::kNone:
      return std::nullopt;
    default: {
      auto& error = reply.message_type.set_error();
      error.code = 12;
      error.message = "not available on this host";
      return reply;
    }
  }
}

// The agent is bound, or ended before binding: the next one may connect.
void settle(Shared& shared) {
  shared.settled.fetch_add(1);
  shared.in_flight.fetch_sub(1);
}

asio::awaitable<void> run_agent(Shared& shared, Agent& agent) {
  auto executor = co_await asio::this_coro::executor;
  const auto& options = shared.options;
  auto end = [&](const std::string& why) {
    agent.ended = true;
    shared.ended.fetch_add(1);
    if (!agent.bound) settle(shared);
    std::lock_guard lock(shared.mutex);
    if (shared.first_end.empty()) shared.first_end = fmt::format("agent {}: {}", agent.number, why);
  };
  auto connected = co_await Channel::connect(executor, shared.endpoint);
  if (!connected) {
    end(connected.error());
    co_return;
  }
  auto channel = connected->with_metadata({{"authorization", "Bearer " + options.key}});
  const std::string agent_id = fmt::format("agent-{}{}", options.prefix, agent.number);
  if (!channel) {
    end(channel.error().message);
    co_return;
  }
  // Startup first, as an agent does when it comes up; the tunnel follows on the same
  // connection.
  agentpb::StartupRequest startup;
  startup.agent_id = agent_id;
  startup.agent_version = "bench";
  startup.hostname = fmt::format("{}{}", options.prefix, agent.number);
  startup.rust_arch = "x86_64";
  auto started =
      co_await velmora::grpc::unary_call<agentpb::StartupResponse>(*channel, kStartupPath, startup);
  if (!started) {
    end(fmt::format("Startup failed: {} {}", static_cast<int>(started.error().code),
                    started.error().message));
    co_return;
  }
  auto tunnel =
      co_await velmora::grpc::bidi_streaming_call<ToServer, ToAgent>(*channel, kTunnelPath);
  ToServer hello;
  hello.id = agent.next_id();
  hello.message_type.set_set_agent_id_request().agent_id = agent_id;
  bool sent = co_await tunnel.send(hello);
  if (!sent) {
    end("the binding request could not be sent");
    co_return;
  }
  for (;;) {
    auto item = co_await tunnel.next();
    if (!item) {
      end("the tunnel ended with OK");
      co_return;
    }
    if (!*item) {
      end(fmt::format("the tunnel ended: {} {}", static_cast<int>(item->error().code),
                      item->error().message));
      co_return;
    }
    const ToAgent& frame = **item;
    auto which = frame.message_type.which();
    if (which == ToAgentCase::kNoopRequest && !frame.response_to_id &&
        shared.recording.load(std::memory_order_relaxed)) {
      agent.beats.push_back(now_ns());
    }
    if ((which == ToAgentCase::kGetRedfishComputerSystemRequest ||
         which == ToAgentCase::kGetRedfishEthernetInterfacesRequest) &&
        ++agent.inventory_requests == 2) {
      agent.bound = true;
      shared.bound.fetch_add(1);
      settle(shared);
    }
    auto reply = answer(agent, frame);
    if (!reply) continue;
    sent = co_await tunnel.send(*reply);
    if (!sent) {
      end("a reply could not be sent");
      co_return;
    }
  }
}

// Starts the loop's agents, at most `parallel` connecting and binding at once overall.
asio::awaitable<void> start_agents(Shared& shared, Loop& loop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  unsigned share = std::max(1u, shared.options.parallel / shared.options.loops);
  unsigned mine = 0;
  for (auto& agent : loop.agents) {
    while (mine >= share && shared.in_flight.load() >= shared.options.parallel) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    ++mine;
    shared.in_flight.fetch_add(1);
    asio::co_spawn(executor, run_agent(shared, *agent), asio::detached);
  }
}

double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()));
  return sorted[at];
}

// Runs `f` on every loop and waits until all have run it.
template <class F>
void on_every_loop(std::vector<std::unique_ptr<Loop>>& loops, F f) {
  for (auto& loop : loops) {
    std::promise<void> done;
    asio::post(loop->io, [&] {
      f(*loop);
      done.set_value();
    });
    done.get_future().wait();
  }
}

std::string beats_report(std::vector<std::unique_ptr<Loop>>& loops, double expect_seconds) {
  std::vector<double> gaps;
  unsigned beats = 0, short_agents = 0, agents = 0;
  size_t expected = static_cast<size_t>(expect_seconds / 5.0);
  on_every_loop(loops, [&](Loop& loop) {
    for (auto& agent : loop.agents) {
      if (agent->ended) continue;
      ++agents;
      beats += agent->beats.size();
      if (agent->beats.size() < expected) ++short_agents;
      for (size_t i = 1; i < agent->beats.size(); ++i) {
        gaps.push_back((agent->beats[i] - agent->beats[i - 1]) / 1e9);
      }
    }
  });
  std::sort(gaps.begin(), gaps.end());
  size_t misses =
      std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 4.5 || g > 5.5; });
  return fmt::format(
      R"({{"agents": {}, "beats": {}, "gaps": {}, "misses": {}, "min": {:.4f}, "p1": {:.4f}, )"
      R"("p50": {:.4f}, "p99": {:.4f}, "max": {:.4f}, "short_agents": {}}})",
      agents, beats, gaps.size(), misses, gaps.empty() ? 0 : gaps.front(), percentile(gaps, 0.01),
      percentile(gaps, 0.5), percentile(gaps, 0.99), gaps.empty() ? 0 : gaps.back(), short_agents);
}

struct RpcTally {
  std::mutex mutex;
  std::vector<double> latencies;
  unsigned wrong = 0, failed = 0;
  std::string first_failure;
};

asio::awaitable<void> one_rpc(const Channel& channel, const Options& options, uint64_t number,
                              RpcTally& tally) {
  agentpb::TunnelRpcRequest request;
  request.device_id = fmt::format("{}{}", options.prefix, number);
  request.request.emplace().message_type.set_collect_metrics_request();
  auto began = Clock::now();
  auto reply = co_await velmora::grpc::unary_call<agentpb::TunnelRpcResponse>(
      channel, kTunnelRpcPath, request);
  double took = std::chrono::duration<double>(Clock::now() - began).count();
  std::lock_guard lock(tally.mutex);
  if (!reply) {
    ++tally.failed;
    if (tally.first_failure.empty()) tally.first_failure = reply.error().message;
    co_return;
  }
  tally.latencies.push_back(took);
  const auto& response = reply->response;
  if (!response || (response->id >> 32) != number ||
      response->message_type.which() != ToServer::MessageType::Case::kCollectMetricsResponse) {
    ++tally.wrong;
  }
}

std::string run_rpcs(const Options& options, unsigned port, unsigned count, unsigned channels,
                     unsigned agents) {
  asio::io_context io(1);
  auto endpoint =
      Endpoint::from_uri(fmt::format("http://127.0.0.1:{}", port), velmora::tls::ClientSettings{});
  if (!endpoint) return fmt::format(R"({{"error": "{}"}})", endpoint.error());
  std::vector<Channel> pool;
  for (unsigned i = 0; i < std::max(1u, channels); ++i) {
    pool.push_back(Channel::lazy(io.get_executor(), *endpoint));
  }
  RpcTally tally;
  unsigned left = count;
  auto began = Clock::now();
  for (unsigned i = 0; i < count; ++i) {
    // Agents spread over the whole range, so calls reach every loop of the instance.
    uint64_t number = (static_cast<uint64_t>(i) * 7919) % agents;
    asio::co_spawn(io, one_rpc(pool[i % pool.size()], options, number, tally),
                   [&io, &left](std::exception_ptr) {
                     if (--left == 0) io.stop();  // the channels' reads would keep it running
                   });
  }
  if (count > 0) io.run();
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  auto& l = tally.latencies;
  std::sort(l.begin(), l.end());
  return fmt::format(
      R"({{"answered": {}, "wrong": {}, "failed": {}, "p50_ms": {:.1f}, "p99_ms": {:.1f}, )"
      R"("max_ms": {:.1f}, "wall_s": {:.3f}, "first_failure": "{}"}})",
      l.size(), tally.wrong, tally.failed, 1000 * percentile(l, 0.5), 1000 * percentile(l, 0.99),
      l.empty() ? 0 : 1000 * l.back(), wall, tally.first_failure);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--port") {
      o.port = std::stoul(value);
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--agents") {
      o.agents = std::stoul(value);
    } else if (name == "--loops") {
      o.loops = std::max(1ul, std::stoul(value));
    } else if (name == "--parallel") {
      o.parallel = std::max(1ul, std::stoul(value));
    } else if (name == "--prefix") {
      o.prefix = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.port == 0 || o.key.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "Usage: bench-tunnel-agents --port P --key K [--agents N] [--loops L] "
                 "[--parallel M] [--prefix P]\n");
    return 2;
  }
  auto endpoint = Endpoint::from_uri(fmt::format("http://127.0.0.1:{}", options->port),
                                     velmora::tls::ClientSettings{});
  if (!endpoint) {
    std::fprintf(stderr, "Error: %s\n", endpoint.error().c_str());
    return 1;
  }
  Shared shared;
  shared.options = *options;
  shared.endpoint = std::move(*endpoint);
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < options->loops; ++i) loops.push_back(std::make_unique<Loop>());
  for (unsigned i = 0; i < options->agents; ++i) {
    auto agent = std::make_unique<Agent>();
    agent->number = i;
    loops[i % loops.size()]->agents.push_back(std::move(agent));
  }
  for (auto& loop : loops) {
    asio::co_spawn(loop->io, start_agents(shared, *loop), asio::detached);
    loop->thread = std::thread([&io = loop->io] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }

  auto say = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "bound") {
      while (shared.settled.load() < options->agents) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::lock_guard lock(shared.mutex);
      say(fmt::format(R"({{"bound": {}, "ended": {}, "first_end": "{}"}})", shared.bound.load(),
                      shared.ended.load(), shared.first_end));
    } else if (line == "beats start") {
      on_every_loop(loops, [](Loop& loop) {
        for (auto& agent : loop.agents) agent->beats.clear();
      });
      shared.recording = true;
      say(R"({"recording": true})");
    } else if (line.starts_with("beats report")) {
      double expect = std::stod(line.substr(12));
      say(beats_report(loops, expect));
    } else if (line.starts_with("rpc ")) {
      unsigned port = 0, count = 0, channels = 0;
      std::sscanf(line.c_str(), "rpc %u %u %u", &port, &count, &channels);
      say(run_rpcs(*options, port, count, channels, options->agents));
    } else if (line == "status") {
      std::lock_guard lock(shared.mutex);
      say(fmt::format(R"({{"bound": {}, "ended": {}, "first_end": "{}"}})", shared.bound.load(),
                      shared.ended.load(), shared.first_end));
    } else if (line == "quit") {
      break;
    }
  }
  std::fflush(stdout);
  // Skip tearing down thousands of channels with calls parked on them.
  std::_Exit(0);
}
