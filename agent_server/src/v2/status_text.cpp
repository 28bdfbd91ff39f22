/*
 * Builds the log text of a status by appending each part to one string, with the message, metadata
 * names and values going through debug_string.
 */
#include "agent_server/src/v2/status_text.h"

#include "protocol/runtime/debug_text.h"

namespace velmora_agent_server::v2 {

std::string status_text(const ::velmora::grpc::Status& status) {
  using ::velmora::pb::debug_string;
  std::string out = "status: ";
  out.append(::velmora::grpc::code_name(status.code));
  out.append(", message: ");
  debug_string(status.message, out);
  out.append(", details: ");
  ::velmora::pb::debug_bytes(status.details, out);
  out.append(", metadata: MetadataMap { headers: {");
  // Puts the separator before every entry but the first: two entries give {"a": "1", "b": "2"},
  // and none gives {}.
  bool first = true;
  for (const auto& [name, value] : status.metadata) {
    if (!first) out.append(", ");
    first = false;
    debug_string(name, out);
    out.append(": ");
    debug_string(value, out);
  }
  out.append("} }");
  return out;
}

}  // namespace velmora_agent_server::v2
