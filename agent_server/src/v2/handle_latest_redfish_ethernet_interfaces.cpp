/*
 * Merges the interfaces an agent reports into its device's address maps and sends both to the
 * store. The device is fetched first, because its id keys the interface upsert and its present
 * maps decide whether anything changed. The maps are updated in memory, then the interfaces are
 * upserted, and the device follows only if an entry was written. The two writes are separate
 * calls, and nothing here undoes the first when the second fails.
 */
#include "agent_server/src/v2/handle_latest_redfish_ethernet_interfaces.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent_server/src/v2/first_device_by_agent_id.h"
#include "platform/log/logger.h"
#include "protocol/src/clients/store_client.h"
#include "protocol/src/store_serde/store_serde.h"

namespace velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces {

namespace {

constexpr std::string_view kTarget =
    "velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces";

namespace agentpb = ::velmora::agent::v2;
namespace storepb = ::velmora::store::v1;

using AddressMap = std::unordered_map<std::string, std::string>;

// Writes each address in turn, so the last one wins; every write that differs from the entry
// at that moment counts as a change, even when a later write restores the earlier value.
template <class Address>
void write_addresses(AddressMap& map, const std::string& path,
                     const std::vector<Address>& addresses, bool& changed) {
  for (const Address& entry : addresses) {
    if (!entry.address) continue;
    auto it = map.find(path);
    if (it != map.end() && it->second == *entry.address) continue;
    map.insert_or_assign(path, *entry.address);
    changed = true;
  }
}

// Entries are added or replaced, never removed; true when one was written.
bool apply_report(storepb::Device& device,
                  const std::vector<agentpb::RedfishEthernetInterface>& interfaces) {
  bool changed = false;
  for (const agentpb::RedfishEthernetInterface& interface : interfaces) {
    // Without a path there is no key to file addresses under; the interface still reaches the
    // upsert, which handle() fills from the full list.
    if (!interface.uefi_device_path) continue;
    const std::string& path = *interface.uefi_device_path;
    // Both calls share one flag that is only ever set, so an unchanged IPv6 list cannot hide an
    // IPv4 change.
    write_addresses(device.ipv4_addr_by_interface, path, interface.ipv4_addresses, changed);
    write_addresses(device.ipv6_addr_by_interface, path, interface.ipv6_addresses, changed);
  }
  return changed;
}

}  // namespace

asio::awaitable<std::expected<void, ::velmora::grpc::Status>> handle(
    ::velmora::grpc::Channel store_channel, std::string_view agent_id,
    std::vector<agentpb::RedfishEthernetInterface> interfaces,
    std::optional<std::string_view> device_id) {
  ::velmora::log::trace(kTarget, "handle()");
  storepb::StoreClient client(std::move(store_channel));

  auto found = co_await first_device_by_agent_id(client, agent_id, device_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Two layers are tested in turn: the outer expected holds a store failure, the inner optional
  // the lack of a device.
  if (!*found) {
    ::velmora::log::warn(kTarget, "No matching device found", {{"agent_id", agent_id}});
    co_return std::expected<void, ::velmora::grpc::Status>();
  }
  storepb::Device device = std::move(**found);
  // Has to run before the loop below, which moves the interfaces away and would leave their paths
  // and addresses unspecified.
  const bool changed = apply_report(device, interfaces);

  storepb::UpsertRedfishEthernetInterfacesRequest upsert;
  // Copied rather than moved, since the update below sends the whole device, id included.
  upsert.id = device.id;
  upsert.redfish_ethernet_interfaces.reserve(interfaces.size());
  for (agentpb::RedfishEthernetInterface& interface : interfaces) {
    upsert.redfish_ethernet_interfaces.push_back(
        ::velmora::store_serde::redfish_ethernet_interface(std::move(interface)));
  }
  auto upserted = co_await client.upsert_redfish_ethernet_interfaces(std::move(upsert));
  if (!upserted) co_return std::unexpected(std::move(upserted.error()));

  if (changed) {
    storepb::UpdateDeviceRequest update;
    update.device = std::move(device);
    auto updated = co_await client.update_device(std::move(update));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  }
  co_return std::expected<void, ::velmora::grpc::Status>();
}

}  // namespace velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces
