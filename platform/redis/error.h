#pragma once
// Errors of the Redis client. Descriptions never carry a password: the URL reader
// reports positions rather than echoing text, and server replies are passed through.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace velmora::redis {

enum class ErrorKind {
  kConfig,        // the URL or options were refused
  kIo,            // connecting, reading or writing failed, or the connection was lost
  kTimeout,       // connecting or a command took longer than allowed
  kAuth,          // AUTH was refused
  kServer,        // Redis answered the command with an error reply
  kProtocol,      // the reply could not be parsed or had an unexpected shape
  kClosed,        // the client or subscriber was shut down, or the subscription ended
  kLagged,        // a subscription fell behind; it receives nothing more
  kCanceled,      // the caller cancelled the wait
  kInvalidValue,  // a value is not what the caller asked for (e.g. not UTF-8 text)
  kBusy,          // the connection already holds as many waiting commands as it may
};

std::string_view to_string(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // The detail alone, e.g. "Connection refused".
  const std::string& message() const { return message_; }
  // The full text shown to users: "Redis connection error: Connection refused".
  std::string description() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

}  // namespace velmora::redis

template <>
struct fmt::formatter<velmora::redis::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const velmora::redis::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.description(), ctx);
  }
};
