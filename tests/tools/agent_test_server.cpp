// Test-only server: the agent service (AgentServer) and the reflection service on the
// platform gRPC server, for the functional tests of dispatch.
//
// Usage: agent-test-server <port> <default|test>
//   default: every operation answers its default reply;
//   test:    operations that show what reached them (see TestAgent).
// Prints "listening on <port>" once bound.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "agent_server/src/reflection/reflection_service.h"
#include "agent_server/src/v2/agent_server.h"
#include "agent_server/src/v2/reflection_grpc_service.h"
#include "platform/grpc/server.h"

namespace {

using namespace velmora_agent_server::v2;
using velmora::grpc::Code;

template <class T>
class ListStream final : public ReplyStream<T> {
 public:
  explicit ListStream(std::deque<std::expected<T, Status>> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<std::expected<T, Status>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<std::expected<T, Status>> items_;
};

// A loop on a thread of its own, like the shared loop the tunnel's tasks may run on.
asio::io_context& relay_loop() {
  static asio::io_context* loop = [] {
    auto* context = new asio::io_context(1);
    std::thread([context] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return *loop;
}

// Answers each agent frame with a frame of the same id; a read failure comes back as an
// `error` frame carrying its code and message, and ends the stream. The inbound stream is
// read from the relay loop's thread, as a tunnel task elsewhere would.
class EchoTunnel final : public ReplyStream<agentpb::TunnelServerToAgent> {
 public:
  explicit EchoTunnel(std::unique_ptr<TunnelInbound> inbound) : inbound_(std::move(inbound)) {}
  asio::awaitable<std::optional<std::expected<agentpb::TunnelServerToAgent, Status>>> next()
      override {
    if (ended_) co_return std::nullopt;
    auto item = co_await asio::co_spawn(relay_loop(), read_elsewhere(), asio::use_awaitable);
    if (!item) co_return std::nullopt;
    agentpb::TunnelServerToAgent frame;
    if (!*item) {
      ended_ = true;
      auto& error = frame.message_type.set_error();
      error.code = static_cast<int32_t>(item->error().code);
      error.message = item->error().message;
      co_return frame;
    }
    frame.id = (*item)->id;
    frame.response_to_id = (*item)->id;
    frame.message_type.set_noop_response();
    co_return frame;
  }

 private:
  asio::awaitable<std::optional<std::expected<agentpb::TunnelAgentToServer, Status>>>
  read_elsewhere() {
    co_return co_await inbound_->next();
  }

  std::unique_ptr<TunnelInbound> inbound_;
  bool ended_ = false;
};

class TestAgent final : public Agent {
 public:
  // The config id lists the request metadata, one "name=value" line each.
  asio::awaitable<Result<agentpb::StartupResponse>> startup(
      Request<agentpb::StartupRequest> request) override {
    agentpb::StartupResponse response;
    for (const auto& [name, value] : request.metadata) {
      response.config_id += fmt::format("{}={}\n", name, value);
    }
    response.config_id += "hostname=" + request.message.hostname;
    co_return response;
  }

  asio::awaitable<Result<agentpb::GetConfigResponse>> get_config(
      Request<agentpb::GetConfigRequest> request) override {
    if (request.message.id == "fail") {
      Status status(Code::kNotFound, "no config `x` 100%: a.b");
      status.details = std::string("\x01\x02\xff", 3);
      status.metadata = {{"x-extra", "1"}, {"grpc-status", "9"}, {"content-type", "text/plain"}};
      co_return std::unexpected(status);
    }
    agentpb::GetConfigResponse response;
    if (request.message.id == "meta") {
      co_return Response<agentpb::GetConfigResponse>(
          response, {{"x-reply", "r"}, {"content-type", "text/plain"}, {"grpc-message", "m"}});
    }
    response.config.emplace().id = request.message.id;
    co_return response;
  }

  asio::awaitable<Result<FileContentsStream>> stream_file_contents(
      Request<agentpb::StreamFileContentsRequest> request) override {
    using Item = std::expected<agentpb::StreamFileContentsResponse, Status>;
    auto chunk = [](std::string bytes) {
      agentpb::StreamFileContentsResponse response;
      response.chunk = std::move(bytes);
      return Item(std::move(response));
    };
    const auto& id = request.message.id;
    std::deque<Item> items;
    if (id == "fail") co_return std::unexpected(Status(Code::kNotFound, "no file"));
    if (id == "two") items = {chunk("one"), chunk("two")};
    if (id == "mid")
      items = {chunk("one"), Item(std::unexpected(Status(Code::kAborted, "broken"))),
               chunk("never")};
    if (id == "big") {
      for (int i = 0; i < 64; ++i)
        items.push_back(chunk(std::string(65536, static_cast<char>('a' + i % 26))));
    }
    co_return Response<FileContentsStream>(
        std::make_unique<ListStream<agentpb::StreamFileContentsResponse>>(std::move(items)));
  }

  asio::awaitable<Result<TunnelFrameStream>> tunnel(
      Request<std::unique_ptr<TunnelInbound>> request) override {
    co_return Response<TunnelFrameStream>(std::make_unique<EchoTunnel>(std::move(request.message)));
  }

  // A request for device "slow" waits three seconds before answering.
  asio::awaitable<Result<agentpb::TunnelRpcResponse>> tunnel_rpc(
      Request<agentpb::TunnelRpcRequest> request) override {
    if (request.message.device_id == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return agentpb::TunnelRpcResponse();
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  bool test_mode = argc > 2 && std::string_view(argv[2]) == "test";
  auto reflection = velmora_agent_server::build_reflection_service();
  if (!reflection) {
    fmt::print(stderr, "Error: {}\n", reflection.error());
    return 1;
  }
  velmora::grpc::ServerOptions options;
  options.threads = 2;
  velmora::grpc::Server server(options);
  server.add_service(std::make_shared<ReflectionGrpcService>(
      std::make_shared<const velmora::reflection::Reflection>(std::move(*reflection))));
  std::shared_ptr<Agent> state =
      test_mode ? std::shared_ptr<Agent>(std::make_shared<TestAgent>()) : std::make_shared<Agent>();
  server.add_service(AgentServer::from_arc(state));
  auto bound = server.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!bound) {
    fmt::print(stderr, "Error: {}\n", bound.error().message());
    return 1;
  }
  fmt::print("listening on {}\n", bound->port());
  std::fflush(stdout);
  auto served = server.serve();
  if (!served) {
    fmt::print(stderr, "Error: {}\n", served.error().message());
    return 1;
  }
  return 0;
}
