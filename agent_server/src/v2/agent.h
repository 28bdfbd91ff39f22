#pragma once
// The interface of the service velmora.agent.v2.Agent: one asynchronous operation per method,
// in schema order. `AgentServer` decodes a request, calls the operation and sends back its
// reply, reply stream or status. The server state implements it; every operation left
// unimplemented answers its default reply (an empty message; the two streams end at once).
//
// Operations run on the loop of the call's connection and are cancelled where they wait when
// the agent resets the call, the connection is lost or the call's deadline passes first.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/grpc/server_call.h"
#include "platform/grpc/status.h"
#include "velmora/agent/v2/agent.vpb.h"

namespace velmora_agent_server::v2 {

namespace agentpb = ::velmora::agent::v2;
using ::velmora::grpc::Metadata;
using ::velmora::grpc::Status;

using ::velmora::grpc::MemoryHold;

// The memory of a request's call, for an operation that builds from its request: what it
// builds is charged to the call's connection, and to the process, while it is held (see
// ServerCall::hold). `message` holds what the decoded request holds (past a small size): set
// it as the request turns into other forms, release it once they are gone. Without a call (an
// operation called directly) nothing is charged and every hold is granted.
class CallMemory {
 public:
  CallMemory() = default;
  CallMemory(::velmora::grpc::ServerCall* call, MemoryHold message)
      : message(std::move(message)), call_(call) {}

  MemoryHold message;

  // Waits for room and holds `bytes`, or fails with RESOURCE_EXHAUSTED when they cannot fit;
  // ask before building what they are for.
  asio::awaitable<std::expected<MemoryHold, Status>> hold(size_t bytes) const {
    if (call_ == nullptr) co_return MemoryHold();
    co_return co_await call_->hold(bytes);
  }
  // Holds `bytes` when they fit now; nothing otherwise.
  std::optional<MemoryHold> try_hold(size_t bytes) const {
    if (call_ == nullptr) return MemoryHold();
    return call_->try_hold(bytes);
  }

 private:
  ::velmora::grpc::ServerCall* call_ = nullptr;
};

// A request value: the decoded message (for `tunnel` the inbound stream) and the request
// metadata: every request header in arrival order (pseudo-headers excluded, reserved names
// such as "authorization" and "te" included), followed by any trailers the agent sent after
// a unary or server-streaming request; and the call's memory.
template <class T>
struct Request {
  T message;
  Metadata metadata;
  CallMemory memory;
};

// A reply value: the message (for the streaming operations the stream) and reply metadata.
// `memory` holds what the reply holds until it has been sent, for an operation that held it
// (CallMemory).
template <class T>
struct Response {
  T message;
  Metadata metadata;
  MemoryHold memory;

  Response() = default;
  Response(T m) : message(std::move(m)) {}  // NOLINT: a bare message is the usual reply
  Response(T m, Metadata md) : message(std::move(m)), metadata(std::move(md)) {}
};

template <class T>
using Result = std::expected<Response<T>, Status>;

// An owned asynchronous sequence whose items are each a message or a status. next() gives
// nothing once the sequence has ended. The server stops taking items after the first status
// and drops the stream when the agent's call ends early. next() is awaited on the call's loop;
// an implementation fed from other threads must hand its items over safely.
template <class T>
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual asio::awaitable<std::optional<std::expected<T, Status>>> next() = 0;
};

using FileContentsStream = std::unique_ptr<ReplyStream<agentpb::StreamFileContentsResponse>>;
using TunnelFrameStream = std::unique_ptr<ReplyStream<agentpb::TunnelServerToAgent>>;

// A stream that ends at once (the default reply of the streaming operations).
template <class T>
class EmptyStream final : public ReplyStream<T> {
 public:
  asio::awaitable<std::optional<std::expected<T, Status>>> next() override {
    co_return std::nullopt;
  }
};

// The agent's frames of a `Tunnel` call, decoded as they are asked for: each a frame, or a
// status for a failed read (INTERNAL with the decoding error's text, OUT_OF_RANGE for an
// oversized frame, and so on), after which the stream ends; it also ends when the agent
// closes its side. May be awaited from any thread: the read runs on the call's own loop.
class TunnelInbound {
 public:
  explicit TunnelInbound(std::shared_ptr<::velmora::grpc::ServerCall> call);
  asio::awaitable<std::optional<std::expected<agentpb::TunnelAgentToServer, Status>>> next();
  // What the tunnel's tasks hold for the agent counts against its connection's budget; used
  // on the call's loop.
  std::shared_ptr<::velmora::async::MemoryAccount> memory_account() const {
    return call_->memory_account();
  }
  // What handling the agent's frames builds from them counts against the same budget, also
  // once the agent has left (ServerCall::handling_account); used on the call's loop.
  std::shared_ptr<::velmora::async::MemoryAccount> handling_account() const {
    return call_->handling_account();
  }
  // The agent will send nothing more: it closed its side, reset the stream or lost its
  // connection. What it sent before is still read. Used on the call's loop.
  bool agent_done_sending() const { return call_->body_ended(); }
  // Runs `notify` on the call's loop once the agent is done sending (at once when it is);
  // `notify` only records or schedules. Used on the call's loop.
  void when_agent_done(std::function<void()> notify) const {
    call_->when_body_ends(std::move(notify));
  }
  // Ends the call's reply with OK at once, also while the reply waits for the agent to take
  // what is already queued (an agent that stopped reading): whatever still waits to be sent
  // is then dropped rather than held for as long as the agent keeps its connection. Does
  // nothing once the call is gone. Used on the call's loop.
  std::function<void()> reply_finisher() const {
    return [weak = std::weak_ptr<::velmora::grpc::ServerCall>(call_)] {
      if (auto call = weak.lock()) call->finish(Status());
    };
  }

 private:
  asio::awaitable<std::optional<std::expected<agentpb::TunnelAgentToServer, Status>>> read_here();

  std::shared_ptr<::velmora::grpc::ServerCall> call_;
  bool ended_ = false;
};

class Agent {
 public:
  virtual ~Agent() = default;

  virtual asio::awaitable<Result<agentpb::GetConfigResponse>> get_config(
      Request<agentpb::GetConfigRequest> request);
  virtual asio::awaitable<Result<agentpb::GetFileInfoResponse>> get_file_info(
      Request<agentpb::GetFileInfoRequest> request);
  virtual asio::awaitable<Result<agentpb::NoopResponse>> noop(
      Request<agentpb::NoopRequest> request);
  virtual asio::awaitable<Result<agentpb::StartupResponse>> startup(
      Request<agentpb::StartupRequest> request);
  virtual asio::awaitable<Result<agentpb::StoreMetricsResponse>> store_metrics(
      Request<agentpb::StoreMetricsRequest> request);
  virtual asio::awaitable<Result<agentpb::StoreRedfishComputerSystemResponse>>
  store_redfish_computer_system(Request<agentpb::StoreRedfishComputerSystemRequest> request);
  virtual asio::awaitable<Result<FileContentsStream>> stream_file_contents(
      Request<agentpb::StreamFileContentsRequest> request);
  virtual asio::awaitable<Result<TunnelFrameStream>> tunnel(
      Request<std::unique_ptr<TunnelInbound>> request);
  virtual asio::awaitable<Result<agentpb::TunnelRpcResponse>> tunnel_rpc(
      Request<agentpb::TunnelRpcRequest> request);
  virtual asio::awaitable<Result<agentpb::UpdateAgentActionResponse>> update_agent_action(
      Request<agentpb::UpdateAgentActionRequest> request);
};

}  // namespace velmora_agent_server::v2
