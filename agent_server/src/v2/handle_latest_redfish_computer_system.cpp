#include "agent_server/src/v2/handle_latest_redfish_computer_system.h"

#include <optional>
#include <string>
#include <utility>

#include "agent_server/src/v2/first_device_by_agent_id.h"
#include "platform/log/logger.h"
#include "protocol/src/clients/store_client.h"
#include "protocol/src/store_serde/store_serde.h"

namespace velmora_agent_server::v2::handle_latest_redfish_computer_system {

namespace {

constexpr std::string_view kTarget =
    "velmora_agent_server::v2::handle_latest_redfish_computer_system";

namespace storepb = ::velmora::store::v1;

// A reported value replaces the device's when the texts differ byte for byte, an absent
// device value counting as empty; an absent report changes nothing.
void refresh(std::optional<std::string>& field, const std::optional<std::string>& reported,
             bool& changed) {
  if (!reported) return;
  if (field.value_or(std::string()) == *reported) return;
  field = *reported;
  changed = true;
}

// The four fields the report may change on the device record; true when one changed.
bool apply_report(storepb::Device& device,
                  const ::velmora::agent::v2::RedfishComputerSystem& report) {
  bool changed = false;
  // The name is only filled in, never overwritten; an empty reported host name still counts
  // as a change.
  if (report.host_name && device.name.empty()) {
    device.name = *report.host_name;
    changed = true;
  }
  refresh(device.manufacturer, report.manufacturer, changed);
  refresh(device.model, report.model, changed);
  refresh(device.uuid, report.uuid, changed);
  return changed;
}

}  // namespace

asio::awaitable<std::expected<void, ::velmora::grpc::Status>> handle(
    ::velmora::grpc::Channel store_channel, std::string_view agent_id,
    ::velmora::agent::v2::RedfishComputerSystem computer_system,
    std::optional<std::string_view> device_id) {
  ::velmora::log::trace(kTarget, "handle()");
  storepb::StoreClient client(std::move(store_channel));

  auto found = co_await first_device_by_agent_id(client, agent_id, device_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) {
    ::velmora::log::warn(kTarget, "No matching device found", {{"agent_id", agent_id}});
    co_return std::expected<void, ::velmora::grpc::Status>();
  }
  storepb::Device device = std::move(**found);
  const bool changed = apply_report(device, computer_system);

  storepb::UpsertRedfishComputerSystemRequest upsert;
  upsert.id = device.id;
  upsert.redfish_computer_system =
      ::velmora::store_serde::redfish_computer_system(std::move(computer_system));
  auto upserted = co_await client.upsert_redfish_computer_system(std::move(upsert));
  if (!upserted) co_return std::unexpected(std::move(upserted.error()));

  if (changed) {
    storepb::UpdateDeviceRequest update;
    update.device = std::move(device);
    auto updated = co_await client.update_device(std::move(update));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  }
  co_return std::expected<void, ::velmora::grpc::Status>();
}

}  // namespace velmora_agent_server::v2::handle_latest_redfish_computer_system
