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
#include <functional>
#include <memory>
#include <string>

#include "agent_server/src/v2/agent.h"
#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/tunnel/to_agent_queue.h"
#include "agent_server/src/v2/tunnel/tunnel_closed.h"
#include "platform/grpc/channel.h"
#include "platform/redis/client.h"

namespace velmora_agent_server::v2::tunnel {

inline constexpr std::string_view kTarget = "velmora_agent_server::v2::tunnel";

using SharedClosed = std::shared_ptr<TunnelClosed>;

asio::awaitable<Result<TunnelFrameStream>> handle(const AgentGrpcServerV2& state,
                                                  Request<std::unique_ptr<TunnelInbound>> request);

asio::awaitable<void> keep_alive_task(SharedClosed tunnel_closed,
                                      MessageIdCounter message_id_counter, ToAgent to_agent);

// `user_id` is the caller the tunnel was opened for: binding to a device another account
// owns is refused.
asio::awaitable<void> message_handler_task(SharedClosed tunnel_closed,
                                           MessageIdCounter message_id_counter,
                                           ::velmora::redis::Client redis_client, ToAgent to_agent,
                                           ::velmora::grpc::Channel store_channel,
                                           std::unique_ptr<TunnelInbound> inbound,
                                           std::string user_id);

asio::awaitable<void> subscribe_task(::velmora::redis::Subscription subscription, ToAgent to_agent,
                                     SharedClosed tunnel_closed);

// The response stream: the queue's frames until every sender is gone or the tunnel closes.
// Once the tunnel has closed the queue takes no more frames: senders waiting for room (an
// agent that stopped reading) fail rather than wait for ever. Each frame's charge is given
// back as the stream takes it. `finish_reply` ends the call's reply when the tunnel closes
// while the reply waits on the agent's transport (not here for a frame).
TunnelFrameStream make_response_stream(ToAgentReceiver receiver, SharedClosed tunnel_closed,
                                       Account account, std::function<void()> finish_reply = {});

}  // namespace velmora_agent_server::v2::tunnel
