#include "agent_server/src/v2/tunnel/tunnel_rpc.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/tunnel/tunnel_keys.h"
#include "platform/grpc/memory_trimmer.h"
#include "platform/log/logger.h"
#include "protocol/runtime/heap_bytes.h"

namespace velmora_agent_server::v2::tunnel_rpc {

namespace {

constexpr std::string_view kTarget = "velmora_agent_server::v2::tunnel_rpc";
// A request at least this large is handed back to the system once published: the call then
// waits up to a minute, and many such calls would otherwise keep their freed pages resident.
constexpr std::size_t kReturnAfterBytes = std::size_t{1} << 20;
using ::velmora::grpc::Code;

}  // namespace

Status relayed_status(const ::google::rpc::Status& error) {
  const bool known = error.code > 0 && error.code <= static_cast<int>(Code::kUnauthenticated);
  return Status(known ? static_cast<Code>(error.code) : Code::kUnknown, error.message);
}

namespace {

// The refusal of a request or reply whose forms do not fit the call's memory now.
Status too_large(std::string_view what, std::string_view form, std::size_t bytes) {
  return Status(Code::kResourceExhausted,
                fmt::format("{} too large to process: its {} takes {} bytes of memory, more than "
                            "its connection has room for",
                            what, form, bytes));
}

// Heap bytes a string holds.
std::size_t text_bytes(const std::string& text) {
  return ::velmora::pb::heap_bytes(text);
}

// Publishes `frame` under a fresh id and gives the id. The frame and its JSON form end with
// this call: a relayed request can be megabytes, and the call then waits up to a minute. The
// JSON form is held on the call while it lives, the frame (as `frame_held`) until it is gone.
asio::awaitable<std::expected<std::uint64_t, Status>> publish(const AgentGrpcServerV2& state,
                                                              const std::string& device_id,
                                                              agentpb::TunnelServerToAgent frame,
                                                              const CallMemory& memory,
                                                              MemoryHold frame_held, bool* large) {
  frame.id = state.next_message_id();
  const std::uint64_t id = frame.id;
  auto json = frame.serialize();
  if (!json) co_return std::unexpected(Status(Code::kInternal, std::move(json.error())));
  frame = {};
  frame_held.release();
  auto json_held = memory.try_hold(text_bytes(*json));
  if (!json_held) co_return std::unexpected(too_large("Request", "JSON form", json->size()));
  if (json->size() >= kReturnAfterBytes) *large = true;
  const std::string channel = outbox_channel(device_id);
  // How many instances received it does not matter: with none, the wait below runs out.
  auto published = co_await state.redis_client().publish(channel, *json);
  if (!published) {
    co_return std::unexpected(Status(Code::kInternal, published.error().description()));
  }
  co_return id;
}

}  // namespace

asio::awaitable<Result<agentpb::TunnelRpcResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::TunnelRpcRequest> request) {
  ::velmora::log::trace(kTarget, "handle()");
  auto& message = request.message;
  if (!message.request)
    co_return std::unexpected(Status(Code::kInvalidArgument, "Missing request"));
  std::string device_id = std::move(message.device_id);
  agentpb::TunnelServerToAgent frame = std::move(*message.request);
  // While it waits the call keeps only the device and the frame's id.
  CallMemory memory = std::move(request.memory);
  request = {};
  bool large = false;
  MemoryHold frame_held = std::move(memory.message);
  auto id =
      co_await publish(state, device_id, std::move(frame), memory, std::move(frame_held), &large);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (large) ::velmora::grpc::return_freed_memory();

  co_return co_await get_response(state.redis_client(), std::move(device_id), *id, memory);
}

asio::awaitable<Result<agentpb::TunnelRpcResponse>> get_response(
    ::velmora::redis::Client redis_client, std::string device_id, std::uint64_t id,
    const CallMemory& memory, Polling polling) {
  const auto deadline = std::chrono::steady_clock::now() + polling.deadline;
  const std::string key = inbox_key(device_id, id);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(polling.pause);
    auto [waited] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Only a caller that went away cancels the wait; nobody reads this status.
    if (waited) co_return std::unexpected(Status(Code::kCancelled, waited.message()));

    auto stored = co_await redis_client.getdel_text(key);
    if (!stored) co_return std::unexpected(Status(Code::kInternal, stored.error().description()));
    if (!*stored) continue;

    // The reply's JSON form, then its decoded frame and the reply's encoding, are held on the
    // call while they live; one that does not fit now is refused.
    auto json_held = memory.try_hold(text_bytes(**stored));
    if (!json_held) co_return std::unexpected(too_large("Reply", "JSON form", (*stored)->size()));
    auto reply = agentpb::TunnelAgentToServer::deserialize(**stored);
    if (!reply) co_return std::unexpected(Status(Code::kInternal, std::move(reply.error())));
    *stored = std::nullopt;
    json_held->release();
    if (const auto* error = reply->message_type.error()) {
      co_return std::unexpected(relayed_status(*error));
    }
    Response<agentpb::TunnelRpcResponse> response;
    response.message.response = std::move(*reply);
    const std::size_t held = ::velmora::pb::heap_bytes(response.message) +
                             response.message.encoded_len() + ::velmora::grpc::kFramePrefixSize;
    auto reply_held = memory.try_hold(held);
    if (!reply_held) co_return std::unexpected(too_large("Reply", "decoded form", held));
    response.memory = std::move(*reply_held);
    co_return response;
  }
  co_return std::unexpected(
      Status(Code::kDeadlineExceeded, "Failed to receive a response from agent"));
}

}  // namespace velmora_agent_server::v2::tunnel_rpc

namespace velmora_agent_server::v2 {

asio::awaitable<Result<agentpb::TunnelRpcResponse>> AgentGrpcServerV2::tunnel_rpc(
    Request<agentpb::TunnelRpcRequest> request) {
  return tunnel_rpc::handle(*this, std::move(request));
}

}  // namespace velmora_agent_server::v2
