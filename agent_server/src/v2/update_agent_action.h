#pragma once
// UpdateAgentAction: acknowledges an agent's report on an action. The report is neither
// stored nor forwarded.

#include <asio/awaitable.hpp>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::update_agent_action {

asio::awaitable<Result<agentpb::UpdateAgentActionResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::UpdateAgentActionRequest> request);

}  // namespace velmora_agent_server::v2::update_agent_action
