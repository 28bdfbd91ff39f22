#pragma once
// What ends the building of the server state: the failing step's own error, unchanged. The
// process entry prints its debug form after "Error: ".

#include <string>
#include <variant>

#include "platform/grpc/status.h"
#include "platform/redis/error.h"

namespace velmora_agent_server::v2 {

// A backend URL that is no valid URI; `reason` names what is wrong, never the URL.
struct InvalidUri {
  std::string reason;
  bool operator==(const InvalidUri&) const = default;
};

// The TLS settings could not be applied to a channel ("no native certs found", "invalid
// URI") or its connection could not be made.
struct TransportError {
  std::string cause;
  bool operator==(const TransportError&) const = default;
};

using NewFromEnvError =
    std::variant<InvalidUri, TransportError, ::velmora::grpc::Status, ::velmora::redis::Error>;

// Rust-style debug form, e.g. Transport("no native certs found") or
// Status { code: Internal, message: "Missing response message." }.
std::string debug_form(const NewFromEnvError& error);

}  // namespace velmora_agent_server::v2
