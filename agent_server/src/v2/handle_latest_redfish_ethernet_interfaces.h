#pragma once
// The Redfish ethernet interfaces an agent reports on its tunnel: they replace the device's
// interface inventory in the store, and keep the device's maps from UEFI device path to IPv4
// and IPv6 address up to date.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/grpc/channel.h"
#include "platform/grpc/status.h"
#include "velmora/agent/v2/redfish_ethernet_interface.vpb.h"

namespace velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces {

// Finds the device with this agent id (the first the store gives, or the one with
// `device_id` when given: a tunnel's binding chose it; none: a warning and success), writes each
// reported address into the device's maps under its interface's path, upserts every interface (path
// or not) in report order under the device's id, and writes the device back whole only when a map
// entry was written. The first store failure is returned as is; a failed upsert leaves the device
// unwritten. Logs nothing on failure.
asio::awaitable<std::expected<void, ::velmora::grpc::Status>> handle(
    ::velmora::grpc::Channel store_channel, std::string_view agent_id,
    std::vector<::velmora::agent::v2::RedfishEthernetInterface> interfaces,
    std::optional<std::string_view> device_id = std::nullopt);

}  // namespace velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces
