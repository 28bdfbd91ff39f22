#include "agent_server/src/v2/agent_server.h"

#include <fmt/format.h>

#include "platform/grpc/wire_text.h"

namespace velmora_agent_server::v2 {

using ::velmora::grpc::Code;
using ::velmora::grpc::ServerCall;

namespace {

enum class Method {
  kNone,
  kGetConfig,
  kGetFileInfo,
  kNoop,
  kStartup,
  kStoreMetrics,
  kStoreRedfishComputerSystem,
  kStreamFileContents,
  kTunnel,
  kTunnelRpc,
  kUpdateAgentAction,
};

// Compares the length first, then the bytes; no allocation.
Method select_method(std::string_view path) {
  struct Entry {
    std::string_view path;
    Method method;
  };
  static constexpr Entry kMethods[] = {
      {"/velmora.agent.v2.Agent/GetConfig", Method::kGetConfig},
      {"/velmora.agent.v2.Agent/GetFileInfo", Method::kGetFileInfo},
      {"/velmora.agent.v2.Agent/Noop", Method::kNoop},
      {"/velmora.agent.v2.Agent/Startup", Method::kStartup},
      {"/velmora.agent.v2.Agent/StoreMetrics", Method::kStoreMetrics},
      {"/velmora.agent.v2.Agent/StoreRedfishComputerSystem", Method::kStoreRedfishComputerSystem},
      {"/velmora.agent.v2.Agent/StreamFileContents", Method::kStreamFileContents},
      {"/velmora.agent.v2.Agent/Tunnel", Method::kTunnel},
      {"/velmora.agent.v2.Agent/TunnelRpc", Method::kTunnelRpc},
      {"/velmora.agent.v2.Agent/UpdateAgentAction", Method::kUpdateAgentAction},
  };
  for (const auto& entry : kMethods) {
    if (entry.path.size() == path.size() && entry.path == path) return entry.method;
  }
  return Method::kNone;
}

template <class T>
std::expected<T, Status> decode_message(std::string_view bytes) {
  auto decoded = T::decode(bytes);
  if (!decoded) return std::unexpected(Status(Code::kInternal, decoded.error().text()));
  return std::move(*decoded);
}

// The request headers, then any trailers; taken from the call, which needs them no more.
Metadata request_metadata(ServerCall& call) {
  Metadata metadata = call.take_headers();
  metadata.insert(metadata.end(), call.trailers().begin(), call.trailers().end());
  return metadata;
}

}  // namespace

std::shared_ptr<AgentServer> AgentServer::from_arc(std::shared_ptr<Agent> server_state) {
  return std::shared_ptr<AgentServer>(new AgentServer(std::move(server_state)));
}

asio::awaitable<void> AgentServer::serve(std::shared_ptr<ServerCall> call) {
  switch (select_method(call->route_path())) {
    case Method::kNone:
      call->finish_unimplemented_path();
      co_return;
    case Method::kGetConfig:
      co_return co_await unary(*call, &Agent::get_config);
    case Method::kGetFileInfo:
      co_return co_await unary(*call, &Agent::get_file_info);
    case Method::kNoop:
      co_return co_await unary(*call, &Agent::noop);
    case Method::kStartup:
      co_return co_await unary(*call, &Agent::startup);
    case Method::kStoreMetrics:
      co_return co_await unary(*call, &Agent::store_metrics);
    case Method::kStoreRedfishComputerSystem:
      co_return co_await unary(*call, &Agent::store_redfish_computer_system);
    case Method::kStreamFileContents:
      co_return co_await stream_file_contents(*call);
    case Method::kTunnel:
      co_return co_await tunnel(call);
    case Method::kTunnelRpc:
      co_return co_await unary(*call, &Agent::tunnel_rpc);
    case Method::kUpdateAgentAction:
      co_return co_await unary(*call, &Agent::update_agent_action);
  }
}

bool AgentServer::fits_reply_limit(ServerCall& call, size_t bytes) {
  if (max_encoding_message_size_ && bytes > *max_encoding_message_size_) {
    call.finish(Status(Code::kOutOfRange,
                       fmt::format("Error, encoded message length too large: found {} bytes, the "
                                   "limit is: {} bytes",
                                   bytes, *max_encoding_message_size_)));
    return false;
  }
  return true;
}

template <class Req, class Resp>
asio::awaitable<void> AgentServer::unary(
    ServerCall& call, asio::awaitable<Result<Resp>> (Agent::*operation)(Request<Req>)) {
  if (auto refused = ::velmora::grpc::check_request_encoding(call.headers())) {
    call.finish(*refused);
    co_return;
  }
  // What the decoded request holds is charged to the call while the operation keeps it.
  ::velmora::grpc::MemoryHold held;
  auto message = co_await ::velmora::grpc::read_unary<Req>(call, decode_message<Req>, &held);
  if (!message) {
    call.finish(message.error());
    co_return;
  }
  auto state = server_state_;
  Request<Req> request{std::move(*message), request_metadata(call),
                       CallMemory(&call, std::move(held))};
  auto result = co_await ((*state).*operation)(std::move(request));
  if (!result) {
    call.finish(result.error());
    co_return;
  }
  // Encoded once, straight into the reply.
  const auto& reply = result->message;
  size_t bytes = reply.encoded_len();
  call.send_headers(std::move(result->metadata));
  if (!fits_reply_limit(call, bytes)) co_return;
  if (call.queue_encoded(bytes, [&reply](std::string& out) { reply.encode(out); })) {
    call.finish(Status());
  }
}

template <class T>
asio::awaitable<void> AgentServer::send_stream(ServerCall& call,
                                               Response<std::unique_ptr<ReplyStream<T>>> response) {
  // The stream has been returned: the header block leaves now and the deadline no longer
  // applies.
  call.send_headers(std::move(response.metadata));
  auto stream = std::move(response.message);
  size_t last = 0;
  while (!call.done()) {
    // The next item is taken only once a message like the last fits the reply's budget: a
    // relay (a file's chunks) then pulls from its source no faster than the agent drains.
    if (!co_await call.wait_for_room(last)) co_return;
    auto item = co_await stream->next();
    if (!item) {
      call.finish(Status());
      co_return;
    }
    if (!*item) {
      call.finish(item->error());
      co_return;
    }
    // Encoded once, straight into the reply, when it fits: nothing of it is kept once it has
    // left. Until then the item is charged at its encoded size.
    const T& message = **item;
    last = message.encoded_len();
    if (!fits_reply_limit(call, last)) co_return;
    auto encode = [&message](std::string& out) { message.encode(out); };
    // Waits while the peer is slow to take what is queued; false once the call has ended,
    // and the stream is dropped.
    if (!co_await call.send_encoded(last, encode)) co_return;
  }
}

asio::awaitable<void> AgentServer::stream_file_contents(ServerCall& call) {
  using Req = agentpb::StreamFileContentsRequest;
  if (auto refused = ::velmora::grpc::check_request_encoding(call.headers())) {
    call.finish(*refused);
    co_return;
  }
  // What the decoded request holds is charged to the call while the operation keeps it.
  ::velmora::grpc::MemoryHold held;
  auto message = co_await ::velmora::grpc::read_unary<Req>(call, decode_message<Req>, &held);
  if (!message) {
    call.finish(message.error());
    co_return;
  }
  auto state = server_state_;
  Request<Req> request{std::move(*message), request_metadata(call),
                       CallMemory(&call, std::move(held))};
  auto result = co_await state->stream_file_contents(std::move(request));
  if (!result) {
    call.finish(result.error());
    co_return;
  }
  co_await send_stream(call, std::move(*result));
}

asio::awaitable<void> AgentServer::tunnel(std::shared_ptr<ServerCall> call) {
  if (auto refused = ::velmora::grpc::check_request_encoding(call->headers())) {
    call->finish(*refused);
    co_return;
  }
  auto state = server_state_;
  Request<std::unique_ptr<TunnelInbound>> request{std::make_unique<TunnelInbound>(call),
                                                  call->take_headers()};
  auto result = co_await state->tunnel(std::move(request));
  if (!result) {
    call->finish(result.error());
    co_return;
  }
  // The tunnel has subscribed and announced itself before reading a message: refusing it for
  // memory now would make its client retry something that already happened.
  call->mark_acted();
  co_await send_stream(*call, std::move(*result));
}

}  // namespace velmora_agent_server::v2
