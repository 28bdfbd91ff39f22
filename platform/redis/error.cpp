/*
 * Builds the text users see for an error: a fixed prefix chosen by kind, followed by the detail
 * when there is one.
 */
#include "platform/redis/error.h"

namespace velmora::redis {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kConfig:
      return "Redis configuration error";
    case ErrorKind::kIo:
      return "Redis connection error";
    case ErrorKind::kTimeout:
      return "Redis timeout";
    case ErrorKind::kAuth:
      return "Redis authentication error";
    case ErrorKind::kServer:
      return "Redis error";
    case ErrorKind::kProtocol:
      return "Redis protocol error";
    case ErrorKind::kClosed:
      return "Redis connection closed";
    case ErrorKind::kLagged:
      return "Redis subscriber lagged";
    case ErrorKind::kCanceled:
      return "Redis command canceled";
    case ErrorKind::kInvalidValue:
      return "Redis value error";
    case ErrorKind::kBusy:
      return "Redis client busy";
  }
  // Reached only by a value outside the enumerators, as every one returns above.
  return "Redis error";
}

std::string Error::description() const {
  // Avoids a dangling colon: `kCanceled` with an empty message gives "Redis command canceled".
  if (message_.empty()) return std::string(to_string(kind_));
  return fmt::format("{}: {}", to_string(kind_), message_);
}

}  // namespace velmora::redis
