#pragma once
// The Redfish computer system an agent reports, by the unary StoreRedfishComputerSystem or by
// a tunnel frame: stored as the device's Redfish record, and the device's name, manufacturer,
// model and uuid refreshed from it.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/grpc/channel.h"
#include "platform/grpc/status.h"
#include "velmora/agent/v2/redfish_computer_system.vpb.h"

namespace velmora_agent_server::v2::handle_latest_redfish_computer_system {

// Finds the device with this agent id (the first the store gives, or the one with
// `device_id` when given: a tunnel's binding chose it; none: a warning and success), upserts the
// converted system under the device's id, and writes the device back whole only when one of its
// four fields changed. The first store failure is returned as is; a failed upsert leaves the device
// unwritten. Logs nothing on failure: the caller does.
asio::awaitable<std::expected<void, ::velmora::grpc::Status>> handle(
    ::velmora::grpc::Channel store_channel, std::string_view agent_id,
    ::velmora::agent::v2::RedfishComputerSystem computer_system,
    std::optional<std::string_view> device_id = std::nullopt);

}  // namespace velmora_agent_server::v2::handle_latest_redfish_computer_system
