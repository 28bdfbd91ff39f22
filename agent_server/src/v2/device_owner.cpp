/*
 * Decides by owner account whether a caller may use a device, and picks the first such device from
 * a lookup's list.
 */
#include "agent_server/src/v2/device_owner.h"

#include <utility>

namespace velmora_agent_server::v2::device_owner {

bool may_be_used_by(const ::velmora::store::v1::Device& device, std::string_view user_id) {
  const std::string* owner = device.owner.owner_account_id();
  return owner == nullptr || *owner == user_id;
}

std::optional<::velmora::store::v1::Device> take_first_usable(
    std::vector<::velmora::store::v1::Device>& devices, std::string_view user_id) {
  for (auto& device : devices) {
    // The list keeps its size, and the chosen element is left moved-from.
    if (may_be_used_by(device, user_id)) return std::move(device);
  }
  return std::nullopt;
}

}  // namespace velmora_agent_server::v2::device_owner
