#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "protocol/runtime/decode_error.h"

namespace velmora::pb {

// One value of an enumeration, in declaration order.
struct EnumValue {
  std::string_view name;
  int32_t number;
};

// Type-erased entry points of one message type, for tools and tests that pick the type by
// its full name at run time (protocol-probe). A null pointer means the type lacks the form.
struct MessageOps {
  std::string_view full_name;
  // Binary in, decode, encode again.
  std::expected<std::string, DecodeError> (*roundtrip)(std::string_view bytes);
  // Binary in, debug text out; only types that have a debug rendering.
  std::expected<std::string, DecodeError> (*debug)(std::string_view bytes);
  // JSON text in, binary encoding out; the error is the reader's failure text.
  std::expected<std::string, std::string> (*json_read)(std::string_view json);
  // Binary in, JSON text out; the error is the decode error's or the writer's text.
  std::expected<std::string, std::string> (*json_write)(std::string_view bytes);
};

// Defined by the generated registry (velmora_registry.vpb.cc in velmora_proto).
const MessageOps* find_message(std::string_view full_name);
std::span<const MessageOps> all_messages();

}  // namespace velmora::pb
