#pragma once
// TunnelRpc: delivers one request frame to the agent of a device, whichever instance holds
// its tunnel, and waits for the agent's reply. The frame gets a fresh id, is published on the
// device's outbox channel, and the reply is taken from the device's inbox key for that id.
//
// The method checks no caller: other services call it without an agent's credential.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "agent_server/src/v2/agent.h"
#include "platform/redis/client.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::tunnel_rpc {

// How long a call waits for the reply, and the pause before every read of the reply key.
struct Polling {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(500);
};

asio::awaitable<Result<agentpb::TunnelRpcResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::TunnelRpcRequest> request);

// Polls the inbox key of `device_id` and `id` until a reply is there or the deadline has
// passed. The deadline runs on a monotonic clock, so a step of the wall clock cannot shorten
// or stretch the wait. The reply's forms are held on `memory` while they live, the decoded
// reply and its encoding with the response (Response::memory); a reply whose forms do not fit
// now fails with RESOURCE_EXHAUSTED.
asio::awaitable<Result<agentpb::TunnelRpcResponse>> get_response(
    ::velmora::redis::Client redis_client, std::string device_id, std::uint64_t id,
    const CallMemory& memory, Polling polling = {});

// The status an agent's `error` reply ends the call with. Code 0 would end the call as OK
// without a reply message, which clients take for a broken reply: it becomes UNKNOWN, as do
// codes outside the known range.
Status relayed_status(const ::google::rpc::Status& error);

}  // namespace velmora_agent_server::v2::tunnel_rpc
