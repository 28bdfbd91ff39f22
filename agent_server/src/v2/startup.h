#pragma once
// Startup: an agent announces itself. The caller is authorised by its API key, its device is
// found by agent id, else by MAC address, else registered within the plan's device quota;
// a device found by MAC address or just registered gets a configuration built when it has
// none; the device is marked active for 5 seconds, and the agent learns its configuration id.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/src/v2/agent.h"
#include "velmora/store/v1/device.vpb.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::startup {

asio::awaitable<Result<agentpb::StartupResponse>> handle(const AgentGrpcServerV2& server,
                                                         Request<agentpb::StartupRequest> request);

// The caller's device record: found (owned by the caller, a team or nobody) or created for
// it. Every backend status ends it unchanged, except NOT_FOUND from FindDeviceConfig, which
// means that the configuration is missing.
asio::awaitable<std::expected<::velmora::store::v1::Device, Status>>
find_or_create_device_on_startup(const AgentGrpcServerV2& server,
                                 Request<agentpb::StartupRequest> request,
                                 const std::string& user_id);

// The plan's device quota for one more device of `user_id`: nothing, or the refusal or
// failure status.
asio::awaitable<std::expected<void, Status>> ensure_can_add_device_based_on_keldra_plan(
    const AgentGrpcServerV2& server, const std::string& user_id);

// The Debian architecture of an agent's reported architecture: "aarch64" -> "arm64",
// "arm" -> "armhf", "x86_64" -> "amd64"; nothing for any other text.
std::optional<std::string> rust_to_debian_host_arch(std::string_view rust_arch);

}  // namespace velmora_agent_server::v2::startup
