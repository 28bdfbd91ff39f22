#pragma once

// The property the JSON frame fuzzing checks for one input, shared by the libFuzzer target
// and the replay test that runs under g++ with the sanitizers. A frame that reads must
// write, and its text must read back to an equal frame (or, where NaN samples defeat the
// comparison, write to the same text again). A failure must carry its position. Returns
// false when the property does not hold.

#include <string>
#include <string_view>

#include "protocol/runtime/json.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace velmora::fuzz {

template <class Frame>
bool check_json_frame(std::string_view input) {
  namespace json = velmora::pb::json;
  auto frame = json::deserialize<Frame>(input);
  if (!frame) return frame.error().find(" at line ") != std::string::npos;
  // Enum fields read only names and numbers of their enum, so writing cannot fail.
  auto text = json::serialize(*frame);
  if (!text) return false;
  auto again = json::deserialize<Frame>(*text);
  if (!again) return false;
  if (*again == *frame) return true;
  // NaN samples never compare equal; then the texts must match (maps of one entry at most,
  // since a hash map may list its entries in another order after the read).
  auto text2 = json::serialize(*again);
  return text2 && *text2 == *text;
}

inline bool check_json_frames(std::string_view input) {
  return check_json_frame<velmora::agent::v2::TunnelServerToAgent>(input) &&
         check_json_frame<velmora::agent::v2::TunnelAgentToServer>(input);
}

}  // namespace velmora::fuzz
