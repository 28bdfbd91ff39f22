// Device find-or-create of Startup: by agent id, else by MAC address, else a new device
// within the plan's quota; then the configuration check for a device found by MAC address or
// just created.

#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/device_owner.h"
#include "agent_server/src/v2/startup.h"
#include "common/src/device_quota.h"
#include "platform/log/logger.h"
#include "platform/xid/xid.h"
#include "protocol/runtime/debug_text.h"
#include "protocol/src/clients/reconfig_client.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::startup {

namespace {

namespace log = ::velmora::log;
namespace store = ::velmora::store::v1;
namespace reconfig = ::velmora::reconfig::v1;
using ::velmora::grpc::Code;
using DeviceResult = std::expected<store::Device, Status>;

constexpr std::string_view kTarget = "velmora_agent_server::v2::startup";

Status no_device() {
  return Status(Code::kInternal, "Store returned no device");
}

// The new record: only what the agent reported, owned and created by the caller. The store
// assigns the id; the agent id is fresh, never the one the agent reported.
store::Device new_device(const agentpb::StartupRequest& message, std::string agent_id,
                         const std::string& user_id) {
  store::Device device;
  device.agent_id = std::move(agent_id);
  device.name = message.hostname;
  device.last_hostname = message.hostname;
  if (!message.ip_addrs.empty()) device.last_ip_addr = message.ip_addrs.front();
  device.deb_host_arch = rust_to_debian_host_arch(message.rust_arch);
  device.mac_addrs = message.mac_addrs;
  device.mac_addr_by_interface = message.mac_addr_by_interface;
  device.owner.set_owner_account_id(user_id);
  device.created_by_account_id = user_id;
  return device;
}

// Makes sure that the device has a configuration: reconfigures it when its configuration is
// absent or unknown to the store, and re-reads it when the reconfiguration changed it.
asio::awaitable<DeviceResult> ensure_configured(const AgentGrpcServerV2& server,
                                                store::StoreClient& client, store::Device device) {
  if (device.config_id) {
    store::FindDeviceConfigRequest config_request;
    config_request.id = *device.config_id;
    auto config = co_await client.find_device_config(std::move(config_request));
    if (config) {
      if (!config->device_config) {
        co_return std::unexpected(
            Status(Code::kInternal, "Store returned no device configuration"));
      }
      co_return std::move(device);
    }
    if (config.error().code != Code::kNotFound)
      co_return std::unexpected(std::move(config.error()));
  }

  reconfig::ReconfigClient reconfig_client(server.reconfig_channel());
  reconfig::ReconfigureDeviceRequest reconfigure;
  reconfigure.device_id = device.id;
  auto reconfigured = co_await reconfig_client.reconfigure_device(std::move(reconfigure));
  if (!reconfigured) co_return std::unexpected(std::move(reconfigured.error()));
  if (!reconfigured->device_was_reconfigured) co_return std::move(device);

  store::FindDeviceRequest reread;
  reread.id = device.id;
  reread.include_related = false;
  auto found = co_await client.find_device(std::move(reread));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->device) co_return std::unexpected(no_device());
  co_return std::move(*found->device);
}

}  // namespace

std::optional<std::string> rust_to_debian_host_arch(std::string_view rust_arch) {
  if (rust_arch == "aarch64") return "arm64";
  if (rust_arch == "arm") return "armhf";
  if (rust_arch == "x86_64") return "amd64";
  return std::nullopt;
}

asio::awaitable<std::expected<void, Status>> ensure_can_add_device_based_on_keldra_plan(
    const AgentGrpcServerV2& server, const std::string& user_id) {
  log::trace(kTarget, "ensure_can_add_device_based_on_keldra_plan()");
  co_return co_await ::common::device_quota::can_add_device_based_on_keldra_plan(
      server.store_channel(), user_id);
}

asio::awaitable<DeviceResult> find_or_create_device_on_startup(
    const AgentGrpcServerV2& server, Request<agentpb::StartupRequest> request,
    const std::string& user_id) {
  log::trace(kTarget, "find_or_create_device_on_startup()");
  const agentpb::StartupRequest message = std::move(request.message);
  store::StoreClient client(server.store_channel());

  // A device found by its agent id is used as stored.
  if (message.agent_id) {
    store::FindDevicesRequest by_agent_id;
    by_agent_id.filter.emplace().agent_id = *message.agent_id;
    auto found = co_await client.find_devices(std::move(by_agent_id));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (auto device = device_owner::take_first_usable(found->devices, user_id)) {
      co_return std::move(*device);
    }
  }

  // An empty MAC list would filter nothing and list every device: it finds nothing.
  std::optional<store::Device> device;
  if (!message.mac_addrs.empty()) {
    store::FindDevicesRequest by_mac;
    by_mac.filter.emplace().mac_addrs = message.mac_addrs;
    auto found = co_await client.find_devices(std::move(by_mac));
    if (!found) co_return std::unexpected(std::move(found.error()));
    device = device_owner::take_first_usable(found->devices, user_id);
  }

  if (!device) {
    auto allowed = co_await ensure_can_add_device_based_on_keldra_plan(server, user_id);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    log::debug(kTarget, "device can be added based on keldra plan");

    std::string agent_id = ::velmora::xid::new_id();
    store::CreateDeviceRequest create;
    create.device = new_device(message, agent_id, user_id);
    auto created = co_await client.create_device(std::move(create));
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (log::level_enabled(log::Level::kDebug)) {
      const std::string line = "created device: " + ::velmora::pb::debug_text(created->device);
      log::debug(kTarget, line, {{"agent_id", agent_id}, {"hostname", message.hostname}});
    }
    if (!created->device) co_return std::unexpected(no_device());
    device = std::move(*created->device);
  }

  co_return co_await ensure_configured(server, client, std::move(*device));
}

}  // namespace velmora_agent_server::v2::startup
