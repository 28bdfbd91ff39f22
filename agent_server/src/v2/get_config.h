#pragma once
// GetConfig: one device configuration read through from the store by id and converted into
// the agent's form. A reply without a configuration is a successful empty answer.

#include <asio/awaitable.hpp>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::get_config {

asio::awaitable<Result<agentpb::GetConfigResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::GetConfigRequest> request);

}  // namespace velmora_agent_server::v2::get_config
