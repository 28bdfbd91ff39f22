#pragma once
// How a client reads the outcome of a call from what the server sent: the status headers,
// the HTTP status of a reply that is not gRPC, and a reset stream.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/grpc/status.h"

namespace velmora::grpc {

// The status carried by "grpc-status", "grpc-message" (percent-decoded) and
// "grpc-status-details-bin" of a header block; nothing when "grpc-status" is missing.
// A "grpc-status" that is not a known code gives UNKNOWN.
std::optional<Status> status_from_headers(const Metadata& headers);

// The gRPC protocol's mapping of a non-200 HTTP status without "grpc-status": 400 INTERNAL,
// 401 UNAUTHENTICATED, 403 PERMISSION_DENIED, 404 UNIMPLEMENTED, 429/502/503/504
// UNAVAILABLE, anything else UNKNOWN.
Status status_from_http(int http_status);

// The status of a call whose stream the server reset with an HTTP/2 error code.
Status status_from_reset(uint32_t error_code);

// The text after "while receiving response with status: " in frame flag errors, e.g. "200 OK".
std::string http_status_text(int http_status);

}  // namespace velmora::grpc
