/*
 * Answers every report with an empty response: the server state and the request stay unnamed and
 * unread, and a trace line is all the call leaves behind.
 */
#include "agent_server/src/v2/update_agent_action.h"

#include <string_view>

#include "platform/log/logger.h"

namespace velmora_agent_server::v2::update_agent_action {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::update_agent_action";
}

asio::awaitable<Result<agentpb::UpdateAgentActionResponse>> handle(
    const AgentGrpcServerV2&, Request<agentpb::UpdateAgentActionRequest>) {
  ::velmora::log::trace(kTarget, "handle()");
  co_return Response<agentpb::UpdateAgentActionResponse>();
}

}  // namespace velmora_agent_server::v2::update_agent_action
