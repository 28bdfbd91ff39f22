/*
 * Decodes the agent's tunnel frames on demand and supplies the default reply of each Agent
 * operation. TunnelInbound::next moves to the call's loop when needed and leaves the work to
 * read_here, which reads one message and decodes it. Both share ended_, which makes the end of the
 * stream final: after a failure the reader gets one status and then nothing. The Agent defaults
 * ignore their requests and succeed with an empty message or an empty stream.
 */
#include "agent_server/src/v2/agent.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora_agent_server::v2 {

TunnelInbound::TunnelInbound(std::shared_ptr<::velmora::grpc::ServerCall> call)
    : call_(std::move(call)) {}

asio::awaitable<std::optional<std::expected<agentpb::TunnelAgentToServer, Status>>>
TunnelInbound::next() {
  // Keeps the call from being read again after its end or an error.
  if (ended_) co_return std::nullopt;
  // The call belongs to its connection's loop; a reader elsewhere hops there for the read.
  const auto* loop = call_->executor().target<asio::io_context::executor_type>();
  // The target is null when the executor is not a plain io_context executor; the read then runs
  // where the caller is.
  if (loop == nullptr || loop->running_in_this_thread()) co_return co_await read_here();
  // The spawned read uses this object, so it must stay alive until the read completes. The caller
  // resumes on its own executor afterwards.
  co_return co_await asio::co_spawn(call_->executor(), read_here(), asio::use_awaitable);
}

asio::awaitable<std::optional<std::expected<agentpb::TunnelAgentToServer, Status>>>
TunnelInbound::read_here() {
  auto next = co_await call_->read();
  // A failed read is passed on with its own status, such as OUT_OF_RANGE for an oversized frame.
  if (!next) {
    ended_ = true;
    co_return std::unexpected(std::move(next.error()));
  }
  // A successful read without a message means the agent closed its side, which is an end and not
  // an error.
  if (!next->has_value()) {
    ended_ = true;
    co_return std::nullopt;
  }
  auto frame = agentpb::TunnelAgentToServer::decode(**next);
  if (!frame) {
    // The framing of the rest of the stream is lost after a bad frame.
    ended_ = true;
    co_return std::unexpected(Status(::velmora::grpc::Code::kInternal, frame.error().text()));
  }
  co_return std::move(*frame);
}

asio::awaitable<Result<agentpb::GetConfigResponse>> Agent::get_config(
    Request<agentpb::GetConfigRequest>) {
  co_return Response<agentpb::GetConfigResponse>();
}

asio::awaitable<Result<agentpb::GetFileInfoResponse>> Agent::get_file_info(
    Request<agentpb::GetFileInfoRequest>) {
  co_return Response<agentpb::GetFileInfoResponse>();
}

asio::awaitable<Result<agentpb::NoopResponse>> Agent::noop(Request<agentpb::NoopRequest>) {
  co_return Response<agentpb::NoopResponse>();
}

asio::awaitable<Result<agentpb::StartupResponse>> Agent::startup(Request<agentpb::StartupRequest>) {
  co_return Response<agentpb::StartupResponse>();
}

asio::awaitable<Result<agentpb::StoreMetricsResponse>> Agent::store_metrics(
    Request<agentpb::StoreMetricsRequest>) {
  co_return Response<agentpb::StoreMetricsResponse>();
}

asio::awaitable<Result<agentpb::StoreRedfishComputerSystemResponse>>
Agent::store_redfish_computer_system(Request<agentpb::StoreRedfishComputerSystemRequest>) {
  co_return Response<agentpb::StoreRedfishComputerSystemResponse>();
}

asio::awaitable<Result<FileContentsStream>> Agent::stream_file_contents(
    Request<agentpb::StreamFileContentsRequest>) {
  // The stream must be a real object even when it has no items, since a default Response would
  // carry a null pointer.
  co_return Response<FileContentsStream>(
      std::make_unique<EmptyStream<agentpb::StreamFileContentsResponse>>());
}

// The inbound stream is dropped unread along with the request, and the reply stream ends on its
// first next().
asio::awaitable<Result<TunnelFrameStream>> Agent::tunnel(Request<std::unique_ptr<TunnelInbound>>) {
  co_return Response<TunnelFrameStream>(
      std::make_unique<EmptyStream<agentpb::TunnelServerToAgent>>());
}

asio::awaitable<Result<agentpb::TunnelRpcResponse>> Agent::tunnel_rpc(
    Request<agentpb::TunnelRpcRequest>) {
  co_return Response<agentpb::TunnelRpcResponse>();
}

asio::awaitable<Result<agentpb::UpdateAgentActionResponse>> Agent::update_agent_action(
    Request<agentpb::UpdateAgentActionRequest>) {
  co_return Response<agentpb::UpdateAgentActionResponse>();
}

}  // namespace velmora_agent_server::v2
