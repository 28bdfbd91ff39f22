/*
 * Resolves a call's metadata to the account it acts for. A directly named user is considered
 * first, and only when the server trusts such entries; it then settles the answer without a store
 * call. Otherwise the bearer key is looked up in the store, and the account that created it is the
 * answer.
 */
#include "agent_server/src/v2/metadata.h"

#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::metadata {

namespace {

using ::velmora::grpc::Code;

constexpr std::string_view kCurrentUserId = "currentuserid";
constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kBearerPrefix = "Bearer ";

Status not_text() {
  return Status(Code::kInvalidArgument, "failed to convert metadata to a str");
}

}  // namespace

// The pointer refers into the metadata, so it is valid only while that lives unchanged. Names are
// compared byte for byte.
const std::string* first_value(const Metadata& metadata, std::string_view key) {
  for (const auto& [name, value] : metadata) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Empty text passes, as there is no byte to refuse.
bool is_readable_text(std::string_view value) {
  for (const char c : value) {
    // Makes a byte such as 0xC3 compare as 195 whether or not plain char is signed.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

asio::awaitable<CurrentUserId> get_current_user_id(const AgentGrpcServerV2& server,
                                                   const Metadata& metadata) {
  if (server.trust_current_user_id()) {
    if (const std::string* user = first_value(metadata, kCurrentUserId)) {
      if (!is_readable_text(*user)) co_return std::unexpected(not_text());
      co_return std::optional<std::string>(*user);
    }
  }

  const std::string* authorization = first_value(metadata, kAuthorization);
  // A missing credential is a success holding no id, so the caller can tell it from a refusal.
  if (authorization == nullptr) co_return std::optional<std::string>();
  if (!is_readable_text(*authorization)) co_return std::unexpected(not_text());
  // The match is exact: "bearer x", or "Bearer" without the blank, is refused here.
  if (!authorization->starts_with(kBearerPrefix)) {
    co_return std::unexpected(
        Status(Code::kUnauthenticated, "Unsupported authorization mechanism; use Bearer"));
  }

  namespace store = ::velmora::store::v1;
  store::FindApiKeysRequest request;
  // An empty token is still sent as a present (empty) key.
  request.filter.emplace().private_key = authorization->substr(kBearerPrefix.size());
  store::StoreClient client(server.store_channel());
  auto reply = co_await client.find_api_keys(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->api_keys.empty()) {
    co_return std::unexpected(Status(Code::kUnauthenticated, "Invalid bearer token"));
  }
  // The check above guarantees a first entry; further matches are ignored.
  co_return std::optional<std::string>(std::move(reply->api_keys.front().created_by_account_id));
}

}  // namespace velmora_agent_server::v2::metadata
