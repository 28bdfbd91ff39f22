#include "platform/redis/error.h"

namespace velmora::redis {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::config:
      return "Redis configuration error";
    case ErrorKind::io:
      return "Redis connection error";
    case ErrorKind::timeout:
      return "Redis timeout";
    case ErrorKind::auth:
      return "Redis authentication error";
    case ErrorKind::server:
      return "Redis error";
    case ErrorKind::protocol:
      return "Redis protocol error";
    case ErrorKind::closed:
      return "Redis connection closed";
    case ErrorKind::lagged:
      return "Redis subscriber lagged";
    case ErrorKind::canceled:
      return "Redis command canceled";
    case ErrorKind::invalid_value:
      return "Redis value error";
  }
  return "Redis error";
}

std::string Error::description() const {
  if (message_.empty()) return std::string(to_string(kind_));
  return fmt::format("{}: {}", to_string(kind_), message_);
}

}  // namespace velmora::redis
