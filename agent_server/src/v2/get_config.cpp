/*
 * Answers a call with one store lookup: the id is moved out of the request, and the record that
 * comes back is converted and moved into the response.
 */
#include "agent_server/src/v2/get_config.h"

#include <string_view>
#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "platform/log/logger.h"
#include "protocol/src/agent_serde/agent_serde.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::get_config {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::get_config";
}

asio::awaitable<Result<agentpb::GetConfigResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::GetConfigRequest> request) {
  namespace store = ::velmora::store::v1;
  ::velmora::log::trace(kTarget, "handle()");
  store::StoreClient client(state.store_channel());
  store::FindDeviceConfigRequest find;
  find.id = std::move(request.message.id);
  auto found = co_await client.find_device_config(std::move(find));
  // The store's status passes through as received, so a failed lookup stays distinct from one that
  // found nothing.
  if (!found) co_return std::unexpected(std::move(found.error()));

  agentpb::GetConfigResponse response;
  // Only a present record may be dereferenced; without one, config keeps its default and the call
  // still succeeds.
  if (found->device_config) {
    response.config = ::velmora::agent_serde::config(std::move(*found->device_config));
  }
  co_return Response<agentpb::GetConfigResponse>(std::move(response));
}

}  // namespace velmora_agent_server::v2::get_config
