/*
 * Turns whichever error stopped the server state from being built into text for the process entry
 * to print. debug_form visits the variant, and the DebugForm overload for the alternative it holds
 * writes that alternative's label and fields. Free text passes through quoted, while status codes
 * and Redis kinds are written as bare names.
 */
#include "agent_server/src/v2/new_from_env_error.h"

#include <fmt/format.h>

#include "protocol/runtime/debug_text.h"

namespace velmora_agent_server::v2 {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  ::velmora::pb::debug_string(text, out);
  return out;
}

// The switch has no default, which lets a compiler warn when an enumerator is not listed. A value
// outside the list falls through to "Unknown".
std::string_view redis_kind_name(::velmora::redis::ErrorKind kind) {
  using ::velmora::redis::ErrorKind;
  switch (kind) {
    case ErrorKind::kConfig:
      return "Config";
    case ErrorKind::kIo:
      return "Io";
    case ErrorKind::kTimeout:
      return "Timeout";
    case ErrorKind::kAuth:
      return "Auth";
    case ErrorKind::kServer:
      return "Server";
    case ErrorKind::kProtocol:
      return "Protocol";
    case ErrorKind::kClosed:
      return "Closed";
    case ErrorKind::kLagged:
      return "Lagged";
    case ErrorKind::kCanceled:
      return "Canceled";
    case ErrorKind::kInvalidValue:
      return "InvalidValue";
    case ErrorKind::kBusy:
      return "Busy";
  }
  return "Unknown";
}

// std::visit needs a callable overload for every alternative of NewFromEnvError, so a new
// alternative that converts to none of these types stops the build here.
struct DebugForm {
  std::string operator()(const InvalidUri& e) const {
    return fmt::format("InvalidUri({})", quoted(e.reason));
  }
  std::string operator()(const TransportError& e) const {
    return fmt::format("Transport({})", quoted(e.cause));
  }
  std::string operator()(const ::velmora::grpc::Status& s) const {
    // Doubled braces are fmt's escape for literal ones. The status's details and metadata are not
    // part of this form; status_text writes those for log records.
    return fmt::format("Status {{ code: {}, message: {} }}", ::velmora::grpc::code_name(s.code),
                       quoted(s.message));
  }
  std::string operator()(const ::velmora::redis::Error& e) const {
    return fmt::format("Redis {{ kind: {}, description: {} }}", redis_kind_name(e.kind()),
                       quoted(e.description()));
  }
};

}  // namespace

std::string debug_form(const NewFromEnvError& error) {
  return std::visit(DebugForm{}, error);
}

}  // namespace velmora_agent_server::v2
