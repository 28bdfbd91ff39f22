/*
 * Serves a file description by id in one pass: the id moves from the request into a store query,
 * and the record found moves through the agent conversion into the response.
 */
#include "agent_server/src/v2/get_file_info.h"

#include <string_view>
#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "platform/log/logger.h"
#include "protocol/src/agent_serde/agent_serde.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::get_file_info {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::get_file_info";
}

asio::awaitable<Result<agentpb::GetFileInfoResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::GetFileInfoRequest> request) {
  namespace store = ::velmora::store::v1;
  ::velmora::log::trace(kTarget, "handle()");
  store::StoreClient client(state.store_channel());
  store::FindFileInfoRequest find;
  find.id = std::move(request.message.id);
  auto found = co_await client.find_file_info(std::move(find));
  // Ends the call before a response is built, handing the store's own status to the caller.
  if (!found) co_return std::unexpected(std::move(found.error()));

  agentpb::GetFileInfoResponse response;
  // The record may be absent even when the call succeeded; file_info is then left as
  // default-constructed and returned that way.
  if (found->file_info) {
    response.file_info = ::velmora::agent_serde::file_info(std::move(*found->file_info));
  }
  co_return Response<agentpb::GetFileInfoResponse>(std::move(response));
}

}  // namespace velmora_agent_server::v2::get_file_info
