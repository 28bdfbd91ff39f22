#pragma once
// GetFileInfo: one file description read through from the store by id and converted into
// the agent's form. A reply without a record is a successful empty answer.

#include <asio/awaitable.hpp>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::get_file_info {

asio::awaitable<Result<agentpb::GetFileInfoResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::GetFileInfoRequest> request);

}  // namespace velmora_agent_server::v2::get_file_info
