#include "agent_server/src/v2/first_device_by_agent_id.h"

#include <string>
#include <utility>

namespace velmora_agent_server::v2 {

namespace storepb = ::velmora::store::v1;

asio::awaitable<std::expected<std::optional<storepb::Device>, ::velmora::grpc::Status>>
first_device_by_agent_id(storepb::StoreClient& client, std::string_view agent_id) {
  storepb::FindDevicesRequest request;
  request.filter.emplace().agent_id.emplace(agent_id);
  auto reply = co_await client.find_devices(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->devices.empty()) co_return std::nullopt;
  co_return std::move(reply->devices.front());
}

}  // namespace velmora_agent_server::v2
