/*
 * Supplies two inventory handlers that finish at once with success and use none of their
 * arguments. A caller awaiting either one therefore goes on as if the inventory had been handled,
 * though no store call is made. Both are inline, so several source files can include this header
 * without duplicate definitions at link time.
 */
#pragma once
// TEMPORARY until the Redfish handlers are merged.
#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/grpc/channel.h"
#include "platform/grpc/status.h"
#include "velmora/agent/v2/redfish_computer_system.vpb.h"
#include "velmora/agent/v2/redfish_ethernet_interface.vpb.h"

namespace velmora_agent_server::v2::handle_latest_redfish_computer_system {
inline asio::awaitable<std::expected<void, ::velmora::grpc::Status>> handle(
    ::velmora::grpc::Channel, std::string_view, ::velmora::agent::v2::RedfishComputerSystem) {
  co_return std::expected<void, ::velmora::grpc::Status>();
}
}  // namespace velmora_agent_server::v2::handle_latest_redfish_computer_system
namespace velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces {
inline asio::awaitable<std::expected<void, ::velmora::grpc::Status>> handle(
    ::velmora::grpc::Channel, std::string_view,
    std::vector<::velmora::agent::v2::RedfishEthernetInterface>) {
  co_return std::expected<void, ::velmora::grpc::Status>();
}
}  // namespace velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces
