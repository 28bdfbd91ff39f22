#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::pb {

// Why a byte string did not decode as a message. `context` lists the fields the failure
// passed out through, innermost first, as (message short name, field name); the names
// point at static strings of the generated code.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> context;

  // "failed to decode Protobuf message: " + "Msg.field: " per entry + description.
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

}  // namespace velmora::pb
