/*
 * Answers an agent's startup call in a fixed order: identify the user, find or create the device,
 * mark it active, then return its configuration id. A failure in the first two steps ends the call
 * with that step's status, while a failed marking is only logged. The gRPC method at the end just
 * forwards to handle.
 */
#include "agent_server/src/v2/startup.h"

#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/metadata.h"
#include "agent_server/src/v2/status_text.h"
#include "platform/log/logger.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2 {

namespace startup {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::startup";
constexpr uint32_t kActiveTtlSecs = 5;
}  // namespace

asio::awaitable<Result<agentpb::StartupResponse>> handle(const AgentGrpcServerV2& server,
                                                         Request<agentpb::StartupRequest> request) {
  namespace log = ::velmora::log;
  namespace store = ::velmora::store::v1;
  using ::velmora::grpc::Code;
  log::trace(kTarget, "handle()");

  // This must come before the device lookup, which takes the request by move. The result has two
  // layers: an error means the lookup itself failed, and an empty value means no user was
  // identified, which becomes UNAUTHENTICATED.
  auto user_id = co_await metadata::get_current_user_id(server, request);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  if (!user_id->has_value()) {
    log::warn(kTarget, "Startup refused due to lack of authorization");
    co_return std::unexpected(
        Status(Code::kUnauthenticated, std::string(metadata::AUTHORIZATION_REQUIRED)));
  }

  auto device = co_await find_or_create_device_on_startup(server, std::move(request), **user_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  // Kept as a separate copy because the id is needed twice, in the tracking request and in the log
  // record if tracking fails.
  const std::string device_id = device->id;

  store::TrackActiveDeviceRequest track;
  track.device_id = device_id;
  track.ttl_secs = kActiveTtlSecs;
  store::StoreClient client(server.store_channel());
  auto tracked = co_await client.track_active_device(std::move(track));
  // Marking the device active is best effort: the agent still learns its configuration.
  if (!tracked) {
    const std::string e = status_text(tracked.error());
    log::error(kTarget, "Failed tracing active device", {{"device_id", device_id}, {"e", e}});
  }

  // Checked only after tracking, so a device without a configuration is still marked active before
  // its agent gets FAILED_PRECONDITION.
  if (!device->config_id) {
    co_return std::unexpected(Status(Code::kFailedPrecondition, "Device has no configuration"));
  }
  agentpb::StartupResponse response;
  response.config_id = std::move(*device->config_id);
  co_return Response<agentpb::StartupResponse>(std::move(response));
}

}  // namespace startup

asio::awaitable<Result<agentpb::StartupResponse>> AgentGrpcServerV2::startup(
    Request<agentpb::StartupRequest> request) {
  co_return co_await startup::handle(*this, std::move(request));
}

}  // namespace velmora_agent_server::v2
