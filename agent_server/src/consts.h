#pragma once
// Names and fixed texts the server shares between its parts, grouped by topic.

#include <string_view>

namespace velmora_agent_server::consts {

// Environment variables read once at start-up.
namespace env_vars {
inline constexpr char PORT[] = "PORT";
inline constexpr char STORE_URL[] = "STORE_URL";
inline constexpr char RECONFIG_URL[] = "RECONFIG_URL";
inline constexpr char REDIS_URL[] = "REDIS_URL";
inline constexpr char TRUST_CURRENT_USER_ID[] = "TRUST_CURRENT_USER_ID";
inline constexpr char DOLVANE_KELDRA_SERVICE_ID[] = "DOLVANE_KELDRA_SERVICE_ID";
}  // namespace env_vars

// What a variable that is missing (or not valid UTF-8) stands for. An empty value is used
// as given.
namespace defaults {
inline constexpr char PORT[] = "3004";
inline constexpr char STORE_URL[] = "http://127.0.0.1:3001";
inline constexpr char RECONFIG_URL[] = "http://127.0.0.1:3003";
inline constexpr char REDIS_URL[] = "redis://127.0.0.1:6379";
}  // namespace defaults

namespace redis {
// Reply key of a tunnel frame: "d:tunnelInbox:{device id}:{message id}".
inline constexpr std::string_view DEVICE_TUNNEL_INBOX_PREFIX = "d:tunnelInbox";
// Channel of the frames for one device's tunnel: "d:tunnelOutbox:{device id}".
inline constexpr std::string_view DEVICE_TUNNEL_OUTBOX = "d:tunnelOutbox";
}  // namespace redis

namespace prometheus {
// One label per chassis of a device: this prefix followed by the chassis id.
inline constexpr std::string_view LABEL_NAME_PREFIX_CHASSIS_ID = "velmora_chassisId_";
}  // namespace prometheus

}  // namespace velmora_agent_server::consts
