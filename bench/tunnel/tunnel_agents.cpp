// The agents of the tunnel load: N agents, each on a connection (a Channel) of its own. Each
// calls Startup once, on its first connection, and then holds a Tunnel on one server instance
// (both with the API key as bearer), binds it to its own device and answers every frame as an
// agent does: heartbeats with a NoopResponse, relayed CollectMetricsRequests with a
// CollectMetricsResponse, the two Redfish inventory requests of the binding with an error (no
// Redfish on this host). Agent i is "agent-<prefix><i>"; every frame it sends has the id
// (i << 32) + a counter, so a reply that comes back through TunnelRpc names its agent. Agents
// are spread over a few loops.
//
// Tunnels come and go in rounds, for the churn measurement: each "open" opens a tunnel at
// every agent that holds none (reconnecting the agents whose connection was dropped), and a
// tunnel ends when the agent drops it, when the server ends it, or when its connection goes.
//
// Driven by a runner (run_tunnel_load.py) over standard input, one command a line; each
// answer is one line of JSON on standard output:
//   open [seconds]              every agent without a tunnel opens one and binds it; answers
//                               once each is bound or its tunnel has ended, or after
//                               <seconds> (600)
//   drop stream                 every agent cancels its tunnel (the stream is reset; the
//                               connection stays); answers once every tunnel has ended
//   drop connection             every agent cancels its tunnel and closes its connection
//   wait ended <seconds>        waits until no agent holds a tunnel (the server ended them),
//                               at most <seconds>
//   disconnect                  every agent closes its connection (and tunnel)
//   beats start                 forgets the heartbeats seen so far and records from now
//   beats report <expect_s>     heartbeat spacing since "beats start" at every agent
//   rpc <port> <count> <chans>  <count> concurrent TunnelRpc calls through the instance on
//                               <port>, over <chans> channels, each checked for its agent
//   status                      the counts so far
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

#include "bench/tunnel/report_text.h"
#include "bench/tunnel/tunnel_rpc_calls.h"
#include "platform/grpc/client.h"
#include "platform/tls/client_tls.h"
#include "velmora/agent/v2/startup.vpb.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

namespace agentpb = velmora::agent::v2;
using velmora::bench::json_escape;
using velmora::bench::percentile;
using velmora::bench::run_tunnel_rpcs;
using velmora::grpc::Channel;
using velmora::grpc::Endpoint;
using Clock = std::chrono::steady_clock;
using ToServer = agentpb::TunnelAgentToServer;
using ToAgent = agentpb::TunnelServerToAgent;
using ToAgentCase = ToAgent::MessageType::Case;
using Tunnel = velmora::grpc::BidiStream<ToServer, ToAgent>;

constexpr std::string_view kStartupPath = "/velmora.agent.v2.Agent/Startup";
constexpr std::string_view kTunnelPath = "/velmora.agent.v2.Agent/Tunnel";

struct Options {
  unsigned port = 0;
  std::string key;
  unsigned agents = 10000;
  unsigned loops = 4;
  unsigned parallel = 256;
  std::string prefix = "bench-dev-";
};

// One agent; touched only on its loop once the loops run.
struct Agent {
  uint64_t number = 0;
  uint32_t sent = 0;
  int inventory_requests = 0;
  bool bound = false;
  bool ended = false;
  bool started = false;          // Startup was called, on its first connection
  bool active = false;           // a tunnel's session runs (connecting, bound or ending)
  bool drop_connection = false;  // close the connection once the tunnel has ended
  std::optional<Channel> channel;
  Tunnel* tunnel = nullptr;    // the open tunnel, while its session runs
  std::vector<int64_t> beats;  // arrival times (steady clock, ns)

  uint64_t next_id() { return (number << 32) + ++sent; }
};

struct Shared {
  Options options;
  Endpoint endpoint;
  // This round: agents that are bound or ended before binding, bound, ended.
  std::atomic<unsigned> settled{0};
  std::atomic<unsigned> bound{0};
  std::atomic<unsigned> ended{0};
  std::atomic<unsigned> in_flight{0};
  // Since the start: tunnels opened, connections made; sessions running now.
  std::atomic<unsigned> opened{0};
  std::atomic<unsigned> connects{0};
  std::atomic<unsigned> live{0};
  std::atomic<bool> recording{false};
  std::mutex mutex;
  std::string first_end;  // why the round's first tunnel ended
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

// The agent's connection, made (and Startup called, the first time) unless it has one.
asio::awaitable<std::expected<void, std::string>> ensure_connected(Shared& shared, Agent& agent,
                                                                   const std::string& agent_id) {
  auto executor = co_await asio::this_coro::executor;
  const auto& options = shared.options;
  if (!agent.channel) {
    auto connected = co_await Channel::connect(executor, shared.endpoint);
    if (!connected) co_return std::unexpected(connected.error());
    auto channel = connected->with_metadata({{"authorization", "Bearer " + options.key}});
    if (!channel) co_return std::unexpected(channel.error().message);
    agent.channel = std::move(*channel);
    shared.connects.fetch_add(1);
  }
  if (agent.started) co_return std::expected<void, std::string>{};
  // Startup once, as an agent does when it comes up; a reconnecting agent only reopens its
  // tunnel.
  agentpb::StartupRequest startup;
  startup.agent_id = agent_id;
  startup.agent_version = "bench";
  startup.hostname = fmt::format("{}{}", options.prefix, agent.number);
  startup.rust_arch = "x86_64";
  auto started = co_await velmora::grpc::unary_call<agentpb::StartupResponse>(
      *agent.channel, kStartupPath, startup);
  if (!started) {
    co_return std::unexpected(fmt::format(
        "Startup failed: {} {}", static_cast<int>(started.error().code), started.error().message));
  }
  agent.started = true;
  co_return std::expected<void, std::string>{};
}

// One tunnel: opened, bound, answered until it ends.
asio::awaitable<void> run_tunnel(Shared& shared, Agent& agent) {
  agent.bound = false;
  agent.ended = false;
  agent.inventory_requests = 0;
  auto end = [&](const std::string& why) {
    agent.ended = true;
    shared.ended.fetch_add(1);
    if (!agent.bound) settle(shared);
    std::lock_guard lock(shared.mutex);
    if (shared.first_end.empty()) shared.first_end = fmt::format("agent {}: {}", agent.number, why);
  };
  const std::string agent_id = fmt::format("agent-{}{}", shared.options.prefix, agent.number);
  auto connected = co_await ensure_connected(shared, agent, agent_id);
  if (!connected) {
    end(connected.error());
    co_return;
  }
  auto tunnel =
      co_await velmora::grpc::bidi_streaming_call<ToServer, ToAgent>(*agent.channel, kTunnelPath);
  shared.opened.fetch_add(1);
  agent.tunnel = &tunnel;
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

// Runs after the tunnel's frame (and the stream in it) is gone, so a connection to be dropped
// closes here.
void tunnel_done(Shared& shared, Agent& agent) {
  agent.tunnel = nullptr;
  agent.active = false;
  if (agent.drop_connection) {
    agent.channel.reset();
    agent.drop_connection = false;
  }
  shared.live.fetch_sub(1);
}

// Opens a tunnel at each of the loop's agents that holds none, at most `parallel` connecting
// and binding at once overall.
asio::awaitable<void> open_tunnels(Shared& shared, Loop& loop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  unsigned share = std::max(1u, shared.options.parallel / shared.options.loops);
  unsigned mine = 0;
  for (auto& agent : loop.agents) {
    if (agent->active) continue;
    while (mine >= share && shared.in_flight.load() >= shared.options.parallel) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    ++mine;
    shared.in_flight.fetch_add(1);
    shared.live.fetch_add(1);
    agent->active = true;
    Agent& one = *agent;
    auto done = [&shared, &one](std::exception_ptr) { tunnel_done(shared, one); };
    asio::co_spawn(executor, run_tunnel(shared, one), done);
  }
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

// Waits until `done` holds, at most `seconds`; whether it held.
template <class F>
bool wait_until(F done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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
    loop->thread = std::thread([&io = loop->io] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }

  auto say = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto counts = [&] {
    std::lock_guard lock(shared.mutex);
    return fmt::format(
        R"("bound": {}, "ended": {}, "live": {}, "opened_total": {}, "connects_total": {}, )"
        R"("first_end": "{}")",
        shared.bound.load(), shared.ended.load(), shared.live.load(), shared.opened.load(),
        shared.connects.load(), json_escape(shared.first_end));
  };
  auto new_round = [&] {
    shared.settled = 0;
    shared.bound = 0;
    shared.ended = 0;
    std::lock_guard lock(shared.mutex);
    shared.first_end.clear();
  };
  // Ends every agent's tunnel; with `connection`, closes its connection too.
  auto drop = [&](bool connection) {
    unsigned dropped = 0;
    on_every_loop(loops, [&](Loop& loop) {
      for (auto& agent : loop.agents) {
        if (connection) {
          if (agent->active) {
            agent->drop_connection = true;
          } else if (agent->channel) {
            agent->channel.reset();
            ++dropped;
          }
        }
        if (agent->tunnel) {
          agent->tunnel->cancel();
          ++dropped;
        }
      }
    });
    return dropped;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("open")) {
      unsigned opening = 0;
      on_every_loop(loops, [&](Loop& loop) {
        for (auto& agent : loop.agents) opening += agent->active ? 0 : 1;
      });
      new_round();
      unsigned opened_before = shared.opened.load();
      for (auto& loop : loops)
        asio::co_spawn(loop->io, open_tunnels(shared, *loop), asio::detached);
      double seconds = line.size() > 4 ? std::stod(line.substr(4)) : 600;
      wait_until([&] { return shared.settled.load() >= opening; }, seconds);
      say(fmt::format(R"({{"opening": {}, "opened": {}, "settled": {}, {}}})", opening,
                      shared.opened.load() - opened_before, shared.settled.load(), counts()));
    } else if (line == "drop stream" || line == "drop connection") {
      new_round();
      unsigned dropped = drop(line == "drop connection");
      wait_until([&] { return shared.live.load() == 0; }, 120);
      say(fmt::format(R"({{"dropped": {}, {}}})", dropped, counts()));
    } else if (line == "disconnect") {
      new_round();
      unsigned dropped = drop(true);
      wait_until([&] { return shared.live.load() == 0; }, 120);
      say(fmt::format(R"({{"dropped": {}, {}}})", dropped, counts()));
    } else if (line.starts_with("wait ended")) {
      double seconds = std::stod(line.substr(10));
      wait_until([&] { return shared.live.load() == 0; }, seconds);
      say(fmt::format("{{{}}}", counts()));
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
      say(run_tunnel_rpcs(options->prefix, port, count, channels, options->agents));
    } else if (line == "status") {
      say(fmt::format("{{{}}}", counts()));
    } else if (line == "quit") {
      break;
    } else {
      say(fmt::format(R"({{"error": "unknown command {}"}})", json_escape(line)));
    }
  }
  std::fflush(stdout);
  // Skip tearing down thousands of channels with calls parked on them.
  std::_Exit(0);
}
