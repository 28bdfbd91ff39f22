#pragma once
// The text form of a status for log records: code, message, details and metadata, e.g.
//   status: Unavailable, message: "store down", details: [], metadata: MetadataMap { headers: {} }

#include <string>

#include "platform/grpc/status.h"

namespace velmora_agent_server::v2 {

std::string status_text(const ::velmora::grpc::Status& status);

}  // namespace velmora_agent_server::v2
