#pragma once
// Caller authorisation: which account an agent call acts for, decided from the call's
// metadata alone. Agents prove who they are with an API key ("authorization: Bearer <key>"),
// which the record store maps to the account that created it. While the server trusts its
// callers (TRUST_CURRENT_USER_ID), a "currentuserid" entry names the account directly.
//
// Nothing here logs: the token must never reach the log or a status message.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::metadata {

// The message with which callers refuse a call that carries no credential.
inline constexpr std::string_view AUTHORIZATION_REQUIRED = "Authorization is required";

// The caller's user id (possibly empty); nothing when the call carries no credential (the
// caller refuses it with UNAUTHENTICATED AUTHORIZATION_REQUIRED); or a status that the caller
// returns unchanged.
using CurrentUserId = std::expected<std::optional<std::string>, Status>;

// At most one store call (FindApiKeys), made only for a readable "Bearer " value.
asio::awaitable<CurrentUserId> get_current_user_id(const AgentGrpcServerV2& server,
                                                   const Metadata& metadata);

// Any agent request: only its metadata is read; the request is neither changed nor copied.
template <class T>
asio::awaitable<CurrentUserId> get_current_user_id(const AgentGrpcServerV2& server,
                                                   const Request<T>& request) {
  return get_current_user_id(server, request.metadata);
}

// The value of the first entry under `key` (lower case), or nothing.
const std::string* first_value(const Metadata& metadata, std::string_view key);

// Visible ASCII (32 to 126, the blank included) and horizontal tabs only.
bool is_readable_text(std::string_view value);

}  // namespace velmora_agent_server::v2::metadata
