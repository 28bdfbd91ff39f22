/*
 * Completes without suspending: the unnamed request is ignored and a default-constructed response
 * returned.
 */
#include "agent_server/src/v2/noop.h"

namespace velmora_agent_server::v2::noop {

asio::awaitable<Result<agentpb::NoopResponse>> handle(Request<agentpb::NoopRequest>) {
  co_return Response<agentpb::NoopResponse>();
}

}  // namespace velmora_agent_server::v2::noop
