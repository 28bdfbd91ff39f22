#pragma once
// StoreRedfishComputerSystem: the unary road of the computer-system inventory.

#include <asio/awaitable.hpp>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::store_redfish_computer_system {

// A request without a computer system ends with INVALID_ARGUMENT "Missing computer system"
// before any store call; otherwise the inventory handler runs with the agent id as received
// and its status, if any, ends the call.
asio::awaitable<Result<agentpb::StoreRedfishComputerSystemResponse>> handle(
    const AgentGrpcServerV2& server, Request<agentpb::StoreRedfishComputerSystemRequest> request);

}  // namespace velmora_agent_server::v2::store_redfish_computer_system
