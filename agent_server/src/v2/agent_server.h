#pragma once
// AgentServer: the service "velmora.agent.v2.Agent" on the gRPC server. Picks the method by
// the request path, reads and decodes the request (or hands `tunnel` its inbound stream),
// calls the matching `Agent` operation on the shared server state and sends its reply,
// reply stream or status.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent_server/src/v2/agent.h"
#include "platform/grpc/service.h"

namespace velmora_agent_server::v2 {

inline constexpr std::string_view kAgentServiceName = "velmora.agent.v2.Agent";

class AgentServer final : public ::velmora::grpc::Service {
 public:
  // Places the state behind a shared handle (AgentServer::new).
  template <class State>
  static std::shared_ptr<AgentServer> create(State state) {
    return from_arc(std::make_shared<State>(std::move(state)));
  }
  static std::shared_ptr<AgentServer> from_arc(std::shared_ptr<Agent> server_state);

  std::string_view name() const override { return kAgentServiceName; }
  asio::awaitable<void> serve(std::shared_ptr<::velmora::grpc::ServerCall> call) override;

  const std::shared_ptr<Agent>& server_state() const { return server_state_; }

 private:
  explicit AgentServer(std::shared_ptr<Agent> server_state)
      : server_state_(std::move(server_state)) {}

  template <class Req, class Resp>
  asio::awaitable<void> unary(::velmora::grpc::ServerCall& call,
                              asio::awaitable<Result<Resp>> (Agent::*operation)(Request<Req>));
  asio::awaitable<void> stream_file_contents(::velmora::grpc::ServerCall& call);
  asio::awaitable<void> tunnel(std::shared_ptr<::velmora::grpc::ServerCall> call);
  template <class T>
  asio::awaitable<void> send_stream(::velmora::grpc::ServerCall& call,
                                    Response<std::unique_ptr<ReplyStream<T>>> response);
  // False, the call finished with OUT_OF_RANGE, when a reply message of `bytes` is over
  // max_encoding_message_size_.
  bool fits_reply_limit(::velmora::grpc::ServerCall& call, size_t bytes);

  std::shared_ptr<Agent> server_state_;
  // No compression is accepted or sent; received messages are limited to 4,194,304 bytes by
  // the framing; sent messages are limited only when this is set.
  std::optional<uint64_t> max_encoding_message_size_;
};

}  // namespace velmora_agent_server::v2
