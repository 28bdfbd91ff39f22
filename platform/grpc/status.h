#pragma once
// A gRPC status: the outcome of one call as both the server and the client see it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::grpc {

enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Header or trailer entries in the order they were received or are to be sent. Names are
// lower case; a name may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
  Code code = Code::kOk;
  std::string message;
  std::string details;  // raw bytes of "grpc-status-details-bin"
  Metadata metadata;

  Status() = default;
  Status(Code c, std::string msg) : code(c), message(std::move(msg)) {}

  bool ok() const { return code == Code::kOk; }
  bool operator==(const Status&) const = default;
};

// The upper-camel name of a code ("InvalidArgument"), for logs and test output.
std::string_view code_name(Code code);

// The code gRPC assigns to a stream reset with this HTTP/2 error code.
Code reset_code(uint32_t h2_error_code);

}  // namespace velmora::grpc
