#pragma once
// AgentGrpcServerV2: the state every call of the agent service shares. The store and
// reconfiguration channels, the Redis client and the counter of the frames the server
// originates on tunnels. It is built once at start-up by new_from_env and then shared behind
// a reference-counted pointer; nothing in it is replaced afterwards.
//
// The Agent operations are defined one per file beside this one; an operation not declared
// here answers the interface's default reply.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "agent_server/src/v2/agent.h"
#include "agent_server/src/v2/new_from_env_error.h"
#include "platform/grpc/channel.h"
#include "platform/redis/client.h"

namespace velmora_agent_server::v2 {

// One counter for the whole process; copies of the handle refer to the same counter.
using MessageIdCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class AgentGrpcServerV2 : public Agent {
 public:
  // AgentGrpcServerV2::new: takes the members it fills, in their order. The counter starts
  // at a random value, so that two instances sharing one Redis (or one instance restarted
  // within a reply's lifetime) do not hand out the same frame ids: a reply key names the
  // device and the id only. Does no input or output.
  static AgentGrpcServerV2 create(::velmora::grpc::Channel reconfig_channel,
                                  ::velmora::redis::Client redis_client,
                                  ::velmora::grpc::Channel store_channel,
                                  bool trust_current_user_id = false);

  // Connects to the record store, the reconfiguration service and Redis, in that order, from
  // STORE_URL, RECONFIG_URL and REDIS_URL, probing each service with its Noop. The first
  // failure ends it with that step's own error; nothing is retried. The connections live on
  // the executor this runs on.
  static asio::awaitable<std::expected<AgentGrpcServerV2, NewFromEnvError>> new_from_env();

  // The id of the next frame the server originates: one more than the last, across the
  // process.
  std::uint64_t next_message_id() const {
    return message_id_counter_->fetch_add(1, std::memory_order_relaxed);
  }

  const MessageIdCounter& message_id_counter() const { return message_id_counter_; }
  const ::velmora::grpc::Channel& reconfig_channel() const { return reconfig_channel_; }
  const ::velmora::redis::Client& redis_client() const { return redis_client_; }
  const ::velmora::grpc::Channel& store_channel() const { return store_channel_; }
  // TRUST_CURRENT_USER_ID as read at start-up: callers may name their account directly.
  bool trust_current_user_id() const { return trust_current_user_id_; }

  asio::awaitable<Result<agentpb::StartupResponse>> startup(
      Request<agentpb::StartupRequest> request) override;

  asio::awaitable<Result<TunnelFrameStream>> tunnel(
      Request<std::unique_ptr<TunnelInbound>> request) override;
  asio::awaitable<Result<agentpb::TunnelRpcResponse>> tunnel_rpc(
      Request<agentpb::TunnelRpcRequest> request) override;

  asio::awaitable<Result<agentpb::StoreRedfishComputerSystemResponse>>
  store_redfish_computer_system(
      Request<agentpb::StoreRedfishComputerSystemRequest> request) override;

  // The agent's data operations; each forwards to the `handle` of its own file.
  asio::awaitable<Result<agentpb::GetConfigResponse>> get_config(
      Request<agentpb::GetConfigRequest> request) override;
  asio::awaitable<Result<agentpb::GetFileInfoResponse>> get_file_info(
      Request<agentpb::GetFileInfoRequest> request) override;
  asio::awaitable<Result<agentpb::NoopResponse>> noop(
      Request<agentpb::NoopRequest> request) override;
  asio::awaitable<Result<agentpb::StoreMetricsResponse>> store_metrics(
      Request<agentpb::StoreMetricsRequest> request) override;
  asio::awaitable<Result<FileContentsStream>> stream_file_contents(
      Request<agentpb::StreamFileContentsRequest> request) override;
  asio::awaitable<Result<agentpb::UpdateAgentActionResponse>> update_agent_action(
      Request<agentpb::UpdateAgentActionRequest> request) override;

 private:
  AgentGrpcServerV2(MessageIdCounter counter, ::velmora::grpc::Channel reconfig_channel,
                    ::velmora::redis::Client redis_client, ::velmora::grpc::Channel store_channel,
                    bool trust_current_user_id)
      : message_id_counter_(std::move(counter)),
        reconfig_channel_(std::move(reconfig_channel)),
        redis_client_(std::move(redis_client)),
        store_channel_(std::move(store_channel)),
        trust_current_user_id_(trust_current_user_id) {}

  MessageIdCounter message_id_counter_;
  ::velmora::grpc::Channel reconfig_channel_;
  ::velmora::redis::Client redis_client_;
  ::velmora::grpc::Channel store_channel_;
  bool trust_current_user_id_ = false;
};

}  // namespace velmora_agent_server::v2
