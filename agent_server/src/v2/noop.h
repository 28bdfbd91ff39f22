#pragma once
// Noop: answers an empty reply at once; it touches nothing and logs nothing.

#include <asio/awaitable.hpp>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2::noop {

asio::awaitable<Result<agentpb::NoopResponse>> handle(Request<agentpb::NoopRequest> request);

}  // namespace velmora_agent_server::v2::noop
