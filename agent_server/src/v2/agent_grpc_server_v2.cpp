/*
 * Builds the state that the agent's calls share and passes its data operations on to their
 * handlers. Start-up is one sequence: settings, OpenSSL, the store channel, the reconfiguration
 * channel, then Redis; create finally joins the three connections with a randomly seeded frame
 * counter. Both gRPC services go through the same two steps, connect_channel and then probe, and a
 * failure in either ends start-up with an error. Afterwards the operations hand this object to
 * their handlers by reference, except noop, which needs none of it.
 */
#include "agent_server/src/v2/agent_grpc_server_v2.h"

#include <openssl/ssl.h>

#include <asio/this_coro.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/src/consts.h"
#include "agent_server/src/env/env.h"
#include "agent_server/src/v2/get_config.h"
#include "agent_server/src/v2/get_file_info.h"
#include "agent_server/src/v2/noop.h"
#include "agent_server/src/v2/settings_env.h"
#include "agent_server/src/v2/store_metrics.h"
#include "agent_server/src/v2/stream_file_contents.h"
#include "agent_server/src/v2/update_agent_action.h"
#include "common/src/consts.h"
#include "platform/grpc/channel_endpoint.h"
#include "platform/grpc/channel_uri.h"
#include "platform/log/logger.h"
#include "platform/log/redact.h"
#include "platform/tls/client_tls.h"
#include "protocol/src/clients/reconfig_client.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2 {

namespace {

constexpr std::string_view kTarget = "velmora_agent_server::v2";

using ::velmora::grpc::Channel;

// One backend service as start-up connects to it.
struct Backend {
  const char* env_var;
  const char* default_url;
  std::string_view failed_message;  // logged when the connection cannot be made
};

// Parses the URL, applies the TLS settings (the root certificates are read here, for every
// scheme) and connects at once. Only a failed connection is logged.
asio::awaitable<std::expected<Channel, NewFromEnvError>> connect_channel(
    const std::string& url, const Backend& backend, const ::velmora::tls::ClientSettings& tls) {
  // The parsed result serves only as a check, since from_uri is given the text again. Parsing
  // first keeps a malformed URL apart, as InvalidUri, from the TransportError that covers endpoint
  // and connection failures.
  if (auto uri = ::velmora::grpc::parse_channel_uri(url); !uri) {
    co_return std::unexpected(InvalidUri{uri.error()});
  }
  auto endpoint = ::velmora::grpc::Endpoint::from_uri(url, tls);
  if (!endpoint) co_return std::unexpected(TransportError{endpoint.error()});
  // The channel is bound to the executor of the awaiting coroutine, so that executor has to keep
  // running while the channel is in use.
  auto executor = co_await asio::this_coro::executor;
  auto channel = co_await Channel::connect(executor, std::move(*endpoint));
  if (!channel) {
    ::velmora::log::error(kTarget, backend.failed_message);
    co_return std::unexpected(TransportError{channel.error()});
  }
  co_return std::move(*channel);
}

// The service's Noop through a client made on a copy of the channel; the reply and the client
// are dropped, a status is returned.
template <class Client, class Request>
asio::awaitable<std::optional<::velmora::grpc::Status>> probe(const Channel& channel) {
  Client client(channel);
  auto reply = co_await client.noop(Request{});
  // An engaged optional means failure, so a caller's `if (auto status = ...)` is the error branch.
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

}  // namespace

AgentGrpcServerV2 AgentGrpcServerV2::create(Channel reconfig_channel,
                                            ::velmora::redis::Client redis_client,
                                            Channel store_channel, bool trust_current_user_id) {
  std::random_device entropy;
  // Widening before the shift matters: shifting a 32-bit value by 32 is undefined. Draws of 1 and
  // 2 give 0x100000002, and next_message_id returns that value first, then 0x100000003.
  const std::uint64_t first_id = (std::uint64_t{entropy()} << 32) ^ entropy();
  return AgentGrpcServerV2(std::make_shared<std::atomic<std::uint64_t>>(first_id),
                           std::move(reconfig_channel), std::move(redis_client),
                           std::move(store_channel), trust_current_user_id);
}

// Each connection is a local of this coroutine until the end, so an early return destroys those
// already made and the caller gets a complete server or only an error.
asio::awaitable<std::expected<AgentGrpcServerV2, NewFromEnvError>>
AgentGrpcServerV2::new_from_env() {
  namespace env_vars = consts::env_vars;
  namespace defaults = consts::defaults;
  using ::velmora::log::redact_url_password;

  // Settings that calls read: taken once, before the first call is served.
  const bool trust_current_user_id = trust_current_user_id_from_env();
  ::common::consts::service_offerings::set_dolvane_keldra_service_id(
      dolvane_keldra_service_id_from_env());

  // OpenSSL sets up its process-wide defaults once; a second call changes nothing.
  OPENSSL_init_ssl(0, nullptr);
  // One set of default settings serves both gRPC channels; Redis is configured from its URL alone.
  const ::velmora::tls::ClientSettings tls;

  const Backend store{env_vars::STORE_URL, defaults::STORE_URL,
                      "Failed connecting to store service"};
  const std::string store_url = env_text_or(store.env_var, store.default_url);
  auto store_channel = co_await connect_channel(store_url, store, tls);
  if (!store_channel) co_return std::unexpected(std::move(store_channel.error()));
  // The probe runs before the success line is logged, so that line means the store answered a
  // call, not merely that a transport opened.
  if (auto status =
          co_await probe<::velmora::store::v1::StoreClient, ::velmora::store::v1::NoopRequest>(
              *store_channel)) {
    co_return std::unexpected(std::move(*status));
  }
  ::velmora::log::info(kTarget, "Connected to store service",
                       {{"store_url", redact_url_password(store_url)}});

  const Backend reconfig{env_vars::RECONFIG_URL, defaults::RECONFIG_URL,
                         "Failed connecting to reconfig service"};
  const std::string reconfig_url = env_text_or(reconfig.env_var, reconfig.default_url);
  auto reconfig_channel = co_await connect_channel(reconfig_url, reconfig, tls);
  if (!reconfig_channel) co_return std::unexpected(std::move(reconfig_channel.error()));
  if (auto status = co_await probe<::velmora::reconfig::v1::ReconfigClient,
                                   ::velmora::reconfig::v1::NoopRequest>(*reconfig_channel)) {
    co_return std::unexpected(std::move(*status));
  }
  ::velmora::log::info(kTarget, "Connected to reconfig service",
                       {{"reconfig_url", redact_url_password(reconfig_url)}});

  const std::string redis_url = env_text_or(env_vars::REDIS_URL, defaults::REDIS_URL);
  // A malformed Redis URL is reported only here, after both services have answered.
  auto config = ::velmora::redis::parse_url(redis_url);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto executor = co_await asio::this_coro::executor;
  // Redis gets no separate probe; a successful connect is enough for the log line below.
  auto redis_client = co_await ::velmora::redis::Client::connect(executor, std::move(*config));
  if (!redis_client) co_return std::unexpected(std::move(redis_client.error()));
  ::velmora::log::info(kTarget, "Connected to Redis",
                       {{"redis_url", redact_url_password(redis_url)}});

  // The reconfiguration channel goes first although the store was connected first. Both have the
  // same type, so swapping them would still compile and send each client to the wrong service.
  co_return create(std::move(*reconfig_channel), std::move(*redis_client),
                   std::move(*store_channel), trust_current_user_id);
}

asio::awaitable<Result<agentpb::GetConfigResponse>> AgentGrpcServerV2::get_config(
    Request<agentpb::GetConfigRequest> request) {
  // The handler keeps a reference to this object across its suspensions, so the server must
  // outlive the call; AgentServer holds a shared pointer to it meanwhile.
  co_return co_await get_config::handle(*this, std::move(request));
}

asio::awaitable<Result<agentpb::GetFileInfoResponse>> AgentGrpcServerV2::get_file_info(
    Request<agentpb::GetFileInfoRequest> request) {
  co_return co_await get_file_info::handle(*this, std::move(request));
}

asio::awaitable<Result<agentpb::NoopResponse>> AgentGrpcServerV2::noop(
    Request<agentpb::NoopRequest> request) {
  // No server state is passed, so the reply does not depend on the store, reconfiguration or Redis
  // connections held here.
  co_return co_await noop::handle(std::move(request));
}

asio::awaitable<Result<agentpb::StoreMetricsResponse>> AgentGrpcServerV2::store_metrics(
    Request<agentpb::StoreMetricsRequest> request) {
  co_return co_await store_metrics::handle(*this, std::move(request));
}

asio::awaitable<Result<FileContentsStream>> AgentGrpcServerV2::stream_file_contents(
    Request<agentpb::StreamFileContentsRequest> request) {
  // A failure here ends the call before any reply headers are sent. Later failures arrive as
  // stream items, which AgentServer pulls after this coroutine has returned.
  co_return co_await stream_file_contents::handle(*this, std::move(request));
}

asio::awaitable<Result<agentpb::UpdateAgentActionResponse>> AgentGrpcServerV2::update_agent_action(
    Request<agentpb::UpdateAgentActionRequest> request) {
  // The request is moved all the way through, so the memory charge that AgentServer attached to it
  // stays with the handler.
  co_return co_await update_agent_action::handle(*this, std::move(request));
}

}  // namespace velmora_agent_server::v2
