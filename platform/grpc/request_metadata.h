#pragma once
// Extra request header fields a caller adds to its calls (e.g. "authorization"): checked once
// and kept in their wire form, shared by every call that carries them.

#include <expected>
#include <memory>

#include "platform/grpc/status.h"

namespace velmora::grpc {

// The fields as sent: a "-bin" value in unpadded base64, every other value as given. Fails
// with INVALID_ARGUMENT for a name that is empty, not lower-case token characters, a pseudo
// field or one the channel writes itself (content-type, te, user-agent, "grpc-" names) or
// one HTTP/2 forbids; and for a text value with a byte outside printable ASCII.
std::expected<std::shared_ptr<const Metadata>, Status> wire_request_metadata(Metadata fields);

}  // namespace velmora::grpc
