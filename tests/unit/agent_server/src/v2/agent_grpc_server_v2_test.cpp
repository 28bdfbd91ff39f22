#include "agent_server/src/v2/agent_grpc_server_v2.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <set>
#include <thread>
#include <vector>

#include "platform/grpc/channel_endpoint.h"

namespace velmora_agent_server::v2 {
namespace {

// The server state over a channel that connects on first use and a Redis client connected to
// a loopback listener (the client sends nothing before its first command).
class StateTest : public testing::Test {
 protected:
  AgentGrpcServerV2 make_state() {
    auto endpoint = ::velmora::grpc::Endpoint::from_uri("http://127.0.0.1:1", {});
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error();
    auto channel = ::velmora::grpc::Channel::lazy(loop_.get_executor(), *endpoint);
    ::velmora::redis::Config config;
    config.port = listener_.local_endpoint().port();
    loop_.restart();  // a second state in one test runs the loop again
    auto redis = asio::co_spawn(loop_, connect_redis(config), asio::use_future);
    std::thread runner([this] { loop_.run_for(std::chrono::seconds(5)); });
    auto client = redis.get();
    loop_.stop();
    runner.join();
    EXPECT_TRUE(client.has_value());
    return AgentGrpcServerV2::create(channel, std::move(*client), channel);
  }

  static asio::awaitable<std::optional<::velmora::redis::Client>> connect_redis(
      ::velmora::redis::Config config) {
    auto client = co_await ::velmora::redis::Client::connect(co_await asio::this_coro::executor,
                                                             std::move(config));
    if (!client) co_return std::nullopt;
    co_return std::move(*client);
  }

  asio::io_context loop_;
  asio::ip::tcp::acceptor listener_{loop_,
                                    asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(StateTest, MessageIdsAdvanceByOneAndAreSharedByCopies) {
  AgentGrpcServerV2 state = make_state();
  const std::uint64_t first = state.message_id_counter()->load();
  EXPECT_EQ(state.next_message_id(), first);
  EXPECT_EQ(state.next_message_id(), first + 1);
  AgentGrpcServerV2 copy = state;
  EXPECT_EQ(copy.next_message_id(), first + 2);
  MessageIdCounter handle = state.message_id_counter();
  EXPECT_EQ(handle->fetch_add(1), first + 3);
  EXPECT_EQ(state.next_message_id(), first + 4);
}

// Two instances (or one restarted) sharing a Redis must not hand out the same ids: a reply key
// names only the device and the id. Equal 64-bit random starts would be a 2^-64 accident.
TEST_F(StateTest, EachStateStartsItsIdsAtItsOwnRandomValue) {
  AgentGrpcServerV2 one = make_state();
  AgentGrpcServerV2 two = make_state();
  EXPECT_NE(one.next_message_id(), two.next_message_id());
}

TEST_F(StateTest, SimultaneousTakersGetDistinctIds) {
  AgentGrpcServerV2 state = make_state();
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(state.next_message_id());
    });
  }
  for (auto& thread : threads) thread.join();
  const std::uint64_t first = state.message_id_counter()->load() - kThreads * kEach;
  // Offsets from the start, so that a start near the top of the range (the counter wraps)
  // changes nothing.
  std::set<std::uint64_t> all;
  for (const auto& ids : taken) {
    for (std::uint64_t id : ids) all.insert(id - first);
  }
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 0u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach - 1});
}

TEST(NewFromEnvErrorTest, DebugForms) {
  struct Case {
    NewFromEnvError error;
    std::string_view want;
  };
  const Case cases[] = {
      {InvalidUri{"empty string"}, R"(InvalidUri("empty string"))"},
      {TransportError{"no native certs found"}, R"(Transport("no native certs found"))"},
      {TransportError{"line\n\"quoted\""}, R"(Transport("line\n\"quoted\""))"},
      {::velmora::grpc::Status(::velmora::grpc::Code::kInternal, "Missing response message."),
       R"(Status { code: Internal, message: "Missing response message." })"},
      {::velmora::grpc::Status(::velmora::grpc::Code::kUnknown,
                               "Service was not ready: error connecting to 127.0.0.1:1"),
       R"(Status { code: Unknown, message: "Service was not ready: error connecting to 127.0.0.1:1" })"},
      {::velmora::redis::Error(::velmora::redis::ErrorKind::kIo, "Connection refused"),
       R"(Redis { kind: Io, description: "Redis connection error: Connection refused" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.error), c.want);
}

}  // namespace
}  // namespace velmora_agent_server::v2
