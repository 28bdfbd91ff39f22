/*
 * Checks a caller's extra header fields in order and rewrites binary values in place, then shares
 * the result as const; the first bad field fails the whole set.
 */
#include "platform/grpc/request_metadata.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/grpc/wire_text.h"

namespace velmora::grpc {
namespace {

constexpr std::array<std::string_view, 9> kReserved = {
    "content-type", "te",   "user-agent",        "connection",       "keep-alive",
    "upgrade",      "host", "transfer-encoding", "proxy-connection",
};

bool valid_name(std::string_view name) {
  if (name.empty() || name.starts_with("grpc-")) return false;
  if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) return false;
  // Pseudo fields need no entry in the list: ":path" fails here on its colon, as "Content-Type"
  // does on its capitals.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// An empty value passes. Bytes from 0x80 up fail whether char is signed (negative) or unsigned
// (above 0x7e).
bool valid_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::expected<std::shared_ptr<const Metadata>, Status> wire_request_metadata(Metadata fields) {
  for (auto& [name, value] : fields) {
    if (!valid_name(name)) {
      return std::unexpected(
          Status(Code::kInvalidArgument, "invalid request metadata name \"" + name + "\""));
    }
    // Any bytes are accepted here, since base64 turns them into printable ASCII; values must come
    // in raw, or they end up encoded twice.
    if (name.ends_with("-bin")) {
      value = base64_encode_unpadded(value);
    } else if (!valid_text(value)) {
      return std::unexpected(
          Status(Code::kInvalidArgument, "invalid request metadata value for \"" + name + "\""));
    }
  }
  return std::make_shared<const Metadata>(std::move(fields));
}

}  // namespace velmora::grpc
