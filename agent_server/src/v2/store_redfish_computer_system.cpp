/*
 * Handles the unary computer-system report by checking that the inventory is present and passing
 * it, with the agent id, to the inventory handler over the store channel. The gRPC method at the
 * end forwards to handle, which replies with an empty response on success.
 */
#include "agent_server/src/v2/store_redfish_computer_system.h"

#include <string_view>
#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/handle_latest_redfish_computer_system.h"
#include "platform/log/logger.h"

namespace velmora_agent_server::v2 {

namespace store_redfish_computer_system {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::store_redfish_computer_system";
}  // namespace

asio::awaitable<Result<agentpb::StoreRedfishComputerSystemResponse>> handle(
    const AgentGrpcServerV2& server, Request<agentpb::StoreRedfishComputerSystemRequest> request) {
  ::velmora::log::trace(kTarget, "handle()");
  // The local message lives in the coroutine's frame, so agent_id stays valid while the handler
  // below is awaited, even where it is taken as a view.
  agentpb::StoreRedfishComputerSystemRequest message = std::move(request.message);
  if (!message.computer_system) {
    co_return std::unexpected(
        Status(::velmora::grpc::Code::kInvalidArgument, "Missing computer system"));
  }
  // Only the computer system is moved out. No device id is passed, unlike in the tunnel's call,
  // which adds the device it is bound to.
  auto stored = co_await handle_latest_redfish_computer_system::handle(
      server.store_channel(), message.agent_id, std::move(*message.computer_system));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return Response<agentpb::StoreRedfishComputerSystemResponse>();
}

}  // namespace store_redfish_computer_system

asio::awaitable<Result<agentpb::StoreRedfishComputerSystemResponse>>
AgentGrpcServerV2::store_redfish_computer_system(
    Request<agentpb::StoreRedfishComputerSystemRequest> request) {
  co_return co_await store_redfish_computer_system::handle(*this, std::move(request));
}

}  // namespace velmora_agent_server::v2
