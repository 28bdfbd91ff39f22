#pragma once
// Header texts of gRPC over HTTP/2 that both sides write or read: "grpc-message"
// percent-encoding, "grpc-status-details-bin" base64, "grpc-timeout", the "date" header and
// the "grpc-encoding" check.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/grpc/status.h"

namespace velmora::grpc {

// Writes bytes below 0x20, 0x7F, above 0x7F, '%' and the characters ` "#<>?`{}` (blank
// included) as "%XX" with upper-case hex digits; every other byte stays as it is.
std::string percent_encode(std::string_view text);
// The reverse; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Standard base64 alphabet without padding (the form of "-bin" header values).
std::string base64_encode_unpadded(std::string_view bytes);
// Accepts padded and unpadded input; nothing for a character outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text);

// "grpc-timeout": 1 to 8 decimal digits (the first may be '+') and a unit letter
// H, M, S, m, u or n. Nothing for any other form, which counts as no header at all.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// The IMF-fixdate form of an HTTP "date" header, e.g. "Thu, 17 Dec 2026 04:47:24 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// The UNIMPLEMENTED status for a request whose "grpc-encoding" (first value) is anything but
// "identity"; nothing when messages are uncompressed.
std::optional<Status> check_request_encoding(const Metadata& headers);

// Drops the entries a handler may not set itself ("te", "user-agent", "content-type",
// "grpc-message", "grpc-message-type", "grpc-status").
void sanitize_reply_metadata(Metadata& metadata);

}  // namespace velmora::grpc
