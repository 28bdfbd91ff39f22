/*
 * Translates status codes to names and HTTP/2 reset codes to gRPC codes, each with a fallback for
 * values it does not list.
 */
#include "platform/grpc/status.h"

#include <nghttp2/nghttp2.h>

namespace velmora::grpc {

std::string_view code_name(Code code) {
  // Indexed by the numeric code, so the order must follow the enum: 5 gives "NotFound".
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto index = static_cast<int>(code);
  if (index < 0 || index > 16) return "Unknown";
  return kNames[index];
}

Code reset_code(uint32_t h2_error_code) {
  switch (h2_error_code) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::kUnavailable;
    case NGHTTP2_CANCEL:
      return Code::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::kPermissionDenied;
    // NGHTTP2_NO_ERROR lands here too: a reset never maps to kOk.
    default:
      return Code::kInternal;
  }
}

}  // namespace velmora::grpc
