// subscribe_task against a real redis-server, with the tunnel's real queue and response
// stream, for an agent that reads slowly or not at all.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/src/v2/tunnel/tunnel.h"
#include "platform/redis/client.h"
#include "platform/redis/subscription.h"
#include "tests/support/counting_account.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_loop.h"

namespace velmora_agent_server::v2::tunnel {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::RedisServer;
using ::velmora::testing::TestLoop;

constexpr std::string_view kChannel = "d:tunnelOutbox:dev-test";

using ::velmora::testing::CountingAccount;

// One tunnel whose only sender is a subscribe task listening to kChannel; the test is its
// agent, reading the response stream when it chooses.
struct Fixture {
  explicit Fixture(std::size_t budget = std::size_t{64} << 20)
      : account(std::make_shared<CountingAccount>(budget)),
        closed(TunnelClosed::create(loop.executor())) {
    auto config = ::velmora::redis::parse_url(server.url());
    client.emplace(*loop.run(::velmora::redis::Client::connect(loop.executor(), *config)));
    auto [sender, receiver] = make_to_agent_queue();
    stream = make_response_stream(std::move(receiver), closed, account);
    auto subscription = loop.run(
        client->subscribe(std::string(kChannel), ::velmora::redis::SubscriptionLimits{}, account));
    EXPECT_TRUE(subscription);
    task = loop.start(
        subscribe_task(std::move(*subscription), ToAgent(std::move(sender), account), closed));
  }

  ~Fixture() {
    loop.start(closed->set()).get();
    task.wait_for(5s);
    stream.reset();
    // The client's connections close on the loop: the handle goes before the loop does.
    client.reset();
    loop.settle();
  }

  void publish(std::uint64_t id, std::size_t bytes) {
    agentpb::TunnelServerToAgent frame;
    frame.id = id;
    frame.message_type.set_run_lambda_request().lambda_id = std::string(bytes, 'x');
    auto published = loop.run(client->publish(kChannel, *frame.serialize()));
    ASSERT_TRUE(published);
  }

  std::optional<std::uint64_t> next_id() {
    auto next = loop.run(stream->next());
    if (!next || !*next) return std::nullopt;
    return (*next)->id;
  }

  bool ended(std::chrono::milliseconds within) {
    return task.wait_for(within) == std::future_status::ready;
  }

  RedisServer server;
  TestLoop loop;
  std::optional<::velmora::redis::Client> client;
  std::shared_ptr<CountingAccount> account;
  SharedClosed closed;
  TunnelFrameStream stream;
  std::future<void> task;
};

// While the queue is full the task keeps listening; what it receives meanwhile must reach
// the agent later, every frame once and in the order published, however the wait for room
// and the receive race each other.
TEST(SubscribeTaskTest, AnAgentThatReadsSlowlyGetsEveryFrameInOrder) {
  Fixture f;
  std::uint64_t published = 0;
  for (; published < 100; ++published) f.publish(published, 1000);
  std::vector<std::uint64_t> got;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      auto id = f.next_id();
      ASSERT_TRUE(id);
      got.push_back(*id);
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 20; ++i) f.publish(published++, 1000);
  }
  while (got.size() < published) {
    auto id = f.next_id();
    ASSERT_TRUE(id);
    got.push_back(*id);
  }
  for (std::uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(f.ended(0ms));
}

// An agent that reads nothing: the task keeps up to a bound (128 messages, 8 MiB, or the
// connection's budget, whichever comes first), then has fallen behind and ends, closing the
// tunnel; every charge goes back once the stream is gone.
TEST(SubscribeTaskTest, AStalledAgentIsFallenBehindPastABound) {
  struct Case {
    const char* bound;
    std::size_t frame_bytes;
    std::size_t budget;
    int kept_up_with;  // frames published without the task ending
    int ends_within;   // frames published by which it has ended
  };
  const Case cases[] = {
      // 10 queued, one waiting for room, 128 received meanwhile.
      {"messages", 100, std::size_t{64} << 20, 135, 145},
      // 7 queued (4 MiB), one waiting, 15 received (8 MiB).
      {"bytes", 512 << 10, std::size_t{64} << 20, 20, 30},
      {"budget", 512 << 10, std::size_t{3} << 20, 4, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    Fixture f(c.budget);
    int published = 0;
    for (; published < c.kept_up_with; ++published) f.publish(published, c.frame_bytes);
    EXPECT_FALSE(f.ended(300ms));
    for (; published < c.ends_within; ++published) f.publish(published, c.frame_bytes);
    EXPECT_TRUE(f.ended(2s));
    EXPECT_TRUE(f.loop.run(f.closed->is_set()));
    f.stream.reset();
    EXPECT_EQ(f.account->held(), 0u);
  }
}

// One message of any size is taken when nothing waits before it: a frame whose published text
// passes the 8 MiB bound reaches an agent that reads, and the tunnel goes on. For an agent
// that stopped reading such a message may wait behind the frame waiting for room (and is
// delivered once the agent reads again), but not behind another message, and nothing fits
// behind it.
TEST(SubscribeTaskTest, AnOversizedMessageIsTakenWhenNothingWaitsBeforeIt) {
  constexpr std::size_t kOversized = std::size_t{9} << 20;
  {
    SCOPED_TRACE("an agent that reads");
    Fixture f;
    f.publish(1, kOversized);
    EXPECT_EQ(f.next_id(), 1u);
    f.publish(2, 100);
    EXPECT_EQ(f.next_id(), 2u);
    EXPECT_FALSE(f.ended(0ms));
  }
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // published after the queue is full and a frame waits
    bool ends;
  };
  const Case cases[] = {
      {"alone", {kOversized}, false},
      {"behind a waiting message", {100, kOversized}, true},
      {"with a message behind it", {kOversized, 100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::uint64_t id = 0;
    // 10 queued, one waiting for room.
    for (; id < 11; ++id) f.publish(id, 100);
    for (const std::size_t bytes : c.sizes) f.publish(id++, bytes);
    if (c.ends) {
      EXPECT_TRUE(f.ended(20s));
      EXPECT_TRUE(f.loop.run(f.closed->is_set()));
    } else {
      // The agent reads again: every frame arrives, in order, and the tunnel stays open.
      for (std::uint64_t expected = 0; expected < id; ++expected) {
        ASSERT_EQ(f.next_id(), expected);
      }
      EXPECT_FALSE(f.ended(0ms));
    }
    f.loop.start(f.closed->set()).get();
    ASSERT_TRUE(f.ended(5s));
    f.stream.reset();
    EXPECT_EQ(f.account->held(), 0u);
  }
}

}  // namespace
}  // namespace velmora_agent_server::v2::tunnel
