/*
 * Words a DecodeError as one line, putting the context entries in stored order before the
 * description.
 */
#include "protocol/runtime/decode_error.h"

namespace velmora::pb {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context) {
    out.append(message);
    out.push_back('.');
    out.append(field);
    out.append(": ");
  }
  out.append(description);
  return out;
}

}  // namespace velmora::pb
