// Concurrent TunnelRpc calls through one server instance, each checked to come back with the
// reply of the agent of the device it named.

#include "bench/tunnel/tunnel_rpc_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "bench/tunnel/report_text.h"
#include "platform/grpc/client.h"
#include "platform/tls/client_tls.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace velmora::bench {
namespace {

namespace agentpb = velmora::agent::v2;
using velmora::grpc::Channel;
using velmora::grpc::Endpoint;
using Clock = std::chrono::steady_clock;
using ToServer = agentpb::TunnelAgentToServer;

constexpr std::string_view kTunnelRpcPath = "/velmora.agent.v2.Agent/TunnelRpc";

// One tally is shared by all calls of a run. A wrong reply still has its latency kept, so `wrong`
// counts a part of the answered calls, while `failed` calls leave no latency.
struct RpcTally {
  std::mutex mutex;
  std::vector<double> latencies;
  unsigned wrong = 0, failed = 0;
  std::string first_failure;
};

// Holds references and a view across the await, so the channel, the prefix text and the tally must
// outlive the coroutine. The caller ensures this by running the loop to its stop before its locals
// go.
asio::awaitable<void> one_rpc(const Channel& channel, std::string_view prefix, uint64_t number,
                              RpcTally& tally) {
  agentpb::TunnelRpcRequest request;
  request.device_id = fmt::format("{}{}", prefix, number);
  request.request.emplace().message_type.set_collect_metrics_request();
  auto began = Clock::now();
  auto reply = co_await velmora::grpc::unary_call<agentpb::TunnelRpcResponse>(
      channel, kTunnelRpcPath, request);
  double took = std::chrono::duration<double>(Clock::now() - began).count();
  // Taken only after the await, so the lock is never held while the coroutine is suspended.
  std::lock_guard lock(tally.mutex);
  if (!reply) {
    ++tally.failed;
    if (tally.first_failure.empty()) tally.first_failure = reply.error().message;
    co_return;
  }
  tally.latencies.push_back(took);
  const auto& response = reply->response;
  // The upper 32 bits of a frame id carry the agent's number: id 0x0000000500000002 shifted right
  // by 32 gives 5. A missing response is tested first, since the other two tests dereference it.
  if (!response || (response->id >> 32) != number ||
      response->message_type.which() != ToServer::MessageType::Case::kCollectMetricsResponse) {
    ++tally.wrong;
  }
}

}  // namespace

std::string run_tunnel_rpcs(std::string_view prefix, unsigned port, unsigned count,
                            unsigned channels, unsigned agents) {
  asio::io_context io(1);
  auto endpoint =
      Endpoint::from_uri(fmt::format("http://127.0.0.1:{}", port), velmora::tls::ClientSettings{});
  if (!endpoint) return fmt::format(R"({{"error": "{}"}})", endpoint.error());
  std::vector<Channel> pool;
  // At least one channel is made even for `channels` 0, because the pool size is a divisor below.
  // The pool is complete before the first call takes a reference into it, so no reallocation can
  // move a channel in use.
  for (unsigned i = 0; i < std::max(1u, channels); ++i) {
    pool.push_back(Channel::lazy(io.get_executor(), *endpoint));
  }
  RpcTally tally;
  unsigned left = count;
  auto began = Clock::now();
  // `agents` must be above 0 here, as it is the divisor. With 1000 agents, calls 0, 1 and 2 go to
  // agents 0, 919 and 838; the 64-bit product cannot wrap for large i.
  for (unsigned i = 0; i < count; ++i) {
    // Agents spread over the whole range, so calls reach every loop of the instance.
    uint64_t number = (static_cast<uint64_t>(i) * 7919) % agents;
    asio::co_spawn(io, one_rpc(pool[i % pool.size()], prefix, number, tally),
                   [&io, &left](std::exception_ptr) {
                     // Runs once per call however the coroutine ended. A plain counter is enough
                     // because only the thread inside io.run() touches it then.
                     if (--left == 0) io.stop();  // the channels' reads would keep it running
                   });
  }
  // With no calls, no completion handler would exist to stop the loop.
  if (count > 0) io.run();
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  auto& l = tally.latencies;
  // The maximum is read from the back of the list, so the order matters.
  std::sort(l.begin(), l.end());
  return fmt::format(
      R"({{"answered": {}, "wrong": {}, "failed": {}, "p50_ms": {:.1f}, "p99_ms": {:.1f}, )"
      R"("max_ms": {:.1f}, "wall_s": {:.3f}, "first_failure": "{}"}})",
      l.size(), tally.wrong, tally.failed, 1000 * percentile(l, 0.5), 1000 * percentile(l, 0.99),
      l.empty() ? 0 : 1000 * l.back(), wall, json_escape(tally.first_failure));
}

}  // namespace velmora::bench
