/*
 * Fetches the devices that share an agent id with one store call, then picks at most one of them
 * on this side.
 */
#include "agent_server/src/v2/first_device_by_agent_id.h"

#include <string>
#include <utility>

namespace velmora_agent_server::v2 {

namespace storepb = ::velmora::store::v1;

asio::awaitable<std::expected<std::optional<storepb::Device>, ::velmora::grpc::Status>>
first_device_by_agent_id(storepb::StoreClient& client, std::string_view agent_id,
                         std::optional<std::string_view> device_id) {
  storepb::FindDevicesRequest request;
  request.filter.emplace().agent_id.emplace(agent_id);
  auto reply = co_await client.find_devices(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  for (auto& device : reply->devices) {
    // This view is read after the await, so the caller's text must outlive the call. An id that
    // matches no device ends in nullopt, never in the first device.
    if (!device_id || device.id == *device_id) co_return std::move(device);
  }
  co_return std::nullopt;
}

}  // namespace velmora_agent_server::v2
