#include "platform/grpc/status.h"

namespace velmora::grpc {

std::string_view code_name(Code code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto index = static_cast<int>(code);
  if (index < 0 || index > 16) return "Unknown";
  return kNames[index];
}

}  // namespace velmora::grpc
