#pragma once
// Tenant ownership of device records that a lookup returns. The store's device filters do
// not include the caller, so a lookup by agent id or MAC address can return another account's
// device; such a record must count as not found. A device owned by a team, or by nobody,
// passes: the server cannot check team membership.

#include <optional>
#include <string_view>
#include <vector>

#include "velmora/store/v1/device.vpb.h"

namespace velmora_agent_server::v2::device_owner {

// False only when the device names an owner account other than `user_id`.
bool may_be_used_by(const ::velmora::store::v1::Device& device, std::string_view user_id);

// The first device of the list, in the store's order, that `user_id` may use (moved out of
// the list), or nothing when none may.
std::optional<::velmora::store::v1::Device> take_first_usable(
    std::vector<::velmora::store::v1::Device>& devices, std::string_view user_id);

}  // namespace velmora_agent_server::v2::device_owner
