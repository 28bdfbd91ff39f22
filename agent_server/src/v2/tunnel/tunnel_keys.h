#pragma once
// The Redis names of the tunnel relay. Both use the store's device id, never the agent id.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_server/src/consts.h"

namespace velmora_agent_server::v2 {

// Where the reply to frame `message_id` of a device is left: "d:tunnelInbox:{device}:{id}".
inline std::string inbox_key(std::string_view device_id, std::uint64_t message_id) {
  return fmt::format("{}:{}:{}", consts::redis::DEVICE_TUNNEL_INBOX_PREFIX, device_id, message_id);
}

// The channel the frames for a device's tunnel are published on: "d:tunnelOutbox:{device}".
inline std::string outbox_channel(std::string_view device_id) {
  return fmt::format("{}:{}", consts::redis::DEVICE_TUNNEL_OUTBOX, device_id);
}

}  // namespace velmora_agent_server::v2
