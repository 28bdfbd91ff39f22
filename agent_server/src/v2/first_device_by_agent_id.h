#pragma once
// The device lookup the Redfish inventory handlers share: the store's devices whose agent id
// is the given text (an empty text is sent as a present, empty filter), of which only the
// first, in the store's order, is used; or, for a tunnel bound to a device, the one with that
// device's id. Several devices (of several accounts) may share an agent id: a bound tunnel
// must reach the device its binding chose, never the first of another account.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/grpc/status.h"
#include "protocol/src/clients/store_client.h"
#include "velmora/store/v1/device.vpb.h"

namespace velmora_agent_server::v2 {

// No device (or none with `device_id` when given): nullopt. A store failure: its status,
// unchanged.
asio::awaitable<std::expected<std::optional<::velmora::store::v1::Device>, ::velmora::grpc::Status>>
first_device_by_agent_id(::velmora::store::v1::StoreClient& client, std::string_view agent_id,
                         std::optional<std::string_view> device_id = std::nullopt);

}  // namespace velmora_agent_server::v2
