// A channel against our own server on loopback, used from several loops: each calling loop
// gets a connection of its own, and a loop's connection that cannot be made fails its calls
// the way the first connection would.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/grpc/channel.h"
#include "platform/grpc/server.h"
#include "platform/tls/client_tls.h"
#include "tests/support/fake_listener.h"
#include "tests/support/test_loop.h"

namespace velmora::grpc {
namespace {

using testing::TestLoop;

// Answers every call with the message it was sent.
class EchoService : public Service {
 public:
  std::string_view name() const override { return "test.Echo"; }
  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    auto request = co_await call->read();
    if (!request || !*request) {
      call->finish(Status(Code::kInvalidArgument, "no request"));
      co_return;
    }
    call->queue_message(**request);
    call->finish(Status());
  }
};

class LoopbackServer {
 public:
  LoopbackServer() : server_(ServerOptions{.threads = 2}) {
    server_.add_service(std::make_shared<EchoService>());
    auto bound = server_.bind({asio::ip::address_v4::loopback(), 0});
    port_ = bound ? bound->port() : 0;
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~LoopbackServer() { stop_accepting(); }
  // Closes the listening socket; connections already made keep being served.
  void stop_accepting() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

Endpoint endpoint_for(uint16_t port) {
  return *Endpoint::from_uri("http://127.0.0.1:" + std::to_string(port), tls::ClientSettings{});
}

// Established connections of this process to `port`, from /proc/net/tcp.
int connections_to(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

asio::awaitable<RawUnaryReply> echo(Channel channel, std::string text) {
  co_return co_await channel.unary("/test.Echo/Say", std::move(text));
}

asio::awaitable<Channel> connect(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = co_await Channel::connect(executor, endpoint_for(port));
  if (!channel) throw std::runtime_error(channel.error());
  co_return std::move(*channel);
}

TEST(ChannelLoops, EachCallingLoopHasItsOwnConnection) {
  LoopbackServer server;
  TestLoop home, first, second;
  auto channel = home.run(connect(server.port()));
  EXPECT_EQ(connections_to(server.port()), 1);

  // On the channel's own loop, the first connection carries the call.
  auto reply = home.run(echo(channel, "home"));
  ASSERT_TRUE(reply.end.ok()) << reply.end.message;
  EXPECT_EQ(reply.messages, std::vector<std::string>{"home"});
  EXPECT_EQ(connections_to(server.port()), 1);

  // Every other loop opens one on its first call and keeps it.
  for (int round = 0; round < 3; ++round) {
    for (auto* loop : {&first, &second}) {
      auto text = "round " + std::to_string(round);
      auto answer = loop->run(echo(channel, text));
      ASSERT_TRUE(answer.end.ok()) << answer.end.message;
      EXPECT_EQ(answer.messages, std::vector<std::string>{text});
    }
  }
  EXPECT_EQ(connections_to(server.port()), 3);

  // A second channel to the same server has connections of its own.
  auto other = home.run(connect(server.port()));
  auto answer = first.run(echo(other, "other"));
  ASSERT_TRUE(answer.end.ok()) << answer.end.message;
  EXPECT_EQ(connections_to(server.port()), 5);
}

TEST(ChannelLoops, ManyCallsAtOnceFromSeveralLoopsAllComeBack) {
  LoopbackServer server;
  TestLoop home;
  std::vector<std::unique_ptr<TestLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<TestLoop>());
  auto channel = home.run(connect(server.port()));

  std::vector<std::future<RawUnaryReply>> replies;
  for (int i = 0; i < 200; ++i) {
    replies.push_back(loops[i % loops.size()]->start(echo(channel, std::to_string(i))));
  }
  for (int i = 0; i < 200; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.end.ok()) << reply.end.message;
    EXPECT_EQ(reply.messages, std::vector<std::string>{std::to_string(i)});
  }
}

TEST(ChannelLoops, ALoopWhoseConnectionCannotBeMadeGetsServiceWasNotReady) {
  LoopbackServer server;
  TestLoop home, worker;
  auto channel = home.run(connect(server.port()));
  server.stop_accepting();

  auto refused = worker.run(echo(channel, "worker"));
  EXPECT_EQ(refused.end.code, Code::kUnknown);
  EXPECT_TRUE(
      refused.end.message.starts_with("Service was not ready: error connecting to 127.0.0.1:"))
      << refused.end.message;

  // The first connection still serves its own loop.
  auto reply = home.run(echo(channel, "home"));
  EXPECT_TRUE(reply.end.ok()) << reply.end.message;
}

TEST(ChannelLoops, AServerThatHangsUpBeforeItsSettingsFailsTheWaitingCalls) {
  testing::FakeServer listener(testing::FakeServer::Mode::close_on_read);
  TestLoop home;
  auto channel = Channel::lazy(home.executor(), endpoint_for(listener.port()));
  auto reply = home.run(echo(channel, "hello"));
  EXPECT_EQ(reply.end.code, Code::kUnknown);
  EXPECT_EQ(reply.end.message, "Service was not ready: HTTP/2 handshake with 127.0.0.1:" +
                                   std::to_string(listener.port()) +
                                   " failed: the server closed the connection");
}

}  // namespace
}  // namespace velmora::grpc
