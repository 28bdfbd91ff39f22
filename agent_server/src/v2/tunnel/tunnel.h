#pragma once
// Tunnel: the long-lived stream every agent keeps open. The server sends heartbeats, its own
// requests and requests relayed from other services through it, and reads the agent's
// frames. One tunnel is a queue of frames towards the agent (its response stream), the
// shared `tunnel_closed` flag, and detached tasks, each holding a sender of the queue:
//   keep_alive_task       a heartbeat every 5 seconds, the first at once;
//   message_handler_task  reads the agent's frames: ping answers, binding to a device,
//                         replies left in Redis for TunnelRpc, Redfish inventory;
//   subscribe_task        one per device the tunnel is bound to: forwards the frames
//                         published on the device's outbox channel.
// Every task sets `tunnel_closed` when it ends; the response stream then ends with OK.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent_server/src/v2/agent.h"
#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/tunnel/tunnel_closed.h"
#include "platform/async/queue.h"
#include "platform/grpc/channel.h"
#include "platform/redis/client.h"

namespace velmora_agent_server::v2::tunnel {

inline constexpr std::string_view kTarget = "velmora_agent_server::v2::tunnel";

// Frames that wait for the agent; a sender waits while the queue is full.
inline constexpr std::size_t TO_AGENT_QUEUE_CAPACITY = 10;

using ToAgentSender = ::velmora::async::Sender<agentpb::TunnelServerToAgent>;
using ToAgentReceiver = ::velmora::async::Receiver<agentpb::TunnelServerToAgent>;
using SharedClosed = std::shared_ptr<TunnelClosed>;

asio::awaitable<Result<TunnelFrameStream>> handle(const AgentGrpcServerV2& state,
                                                  Request<std::unique_ptr<TunnelInbound>> request);

asio::awaitable<void> keep_alive_task(SharedClosed tunnel_closed,
                                      MessageIdCounter message_id_counter, ToAgentSender to_agent);

// `user_id` is the caller the tunnel was opened for: binding to a device another account
// owns is refused.
asio::awaitable<void> message_handler_task(SharedClosed tunnel_closed,
                                           MessageIdCounter message_id_counter,
                                           ::velmora::redis::Client redis_client,
                                           ToAgentSender to_agent,
                                           ::velmora::grpc::Channel store_channel,
                                           std::unique_ptr<TunnelInbound> inbound,
                                           std::string user_id);

asio::awaitable<void> subscribe_task(::velmora::redis::Subscription subscription,
                                     ToAgentSender to_agent, SharedClosed tunnel_closed);

// The response stream: the queue's frames until every sender is gone or the tunnel closes.
TunnelFrameStream make_response_stream(ToAgentReceiver receiver, SharedClosed tunnel_closed);

}  // namespace velmora_agent_server::v2::tunnel
