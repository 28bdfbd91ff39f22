// Subscriptions on a loop's shared subscriber connection, against a real redis-server: fan-out,
// limits, the memory account, the end of the connection and the end of a subscription.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "tests/support/counting_account.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_loop.h"

namespace velmora::redis {
namespace {

using testing::RedisServer;
using testing::TestLoop;
using namespace std::chrono_literals;

using ::velmora::testing::CountingAccount;

struct Fixture {
  explicit Fixture(std::vector<std::string> server_args = {}, std::string userinfo = "",
                   Options options = {})
      : server(std::move(server_args)) {
    auto config = parse_url("redis://" + userinfo + "127.0.0.1:" + std::to_string(server.port()));
    client = loop.run(Client::connect(loop.executor(), *config, options));
  }

  std::expected<Subscription, Error> subscribe(std::string channel, SubscriptionLimits limits = {},
                                               std::shared_ptr<async::MemoryAccount> account = {}) {
    return loop.run(client->subscribe(std::move(channel), limits, std::move(account)));
  }
  std::int64_t publish(const std::string& channel, const std::string& message) {
    return loop.run(client->publish(channel, message)).value();
  }
  // The subscriber connections the server has: those subscribed to something.
  int subscriber_connections() const {
    std::istringstream lines(server.cli({"CLIENT", "LIST"}));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" sub=0 ") == std::string::npos) ++count;
    }
    return count;
  }
  std::string numsub(const std::string& channel) const {
    return server.cli({"PUBSUB", "NUMSUB", channel});
  }
  // Waits until the server reports `expected` for the channel's subscriber count.
  std::string numsub_becomes(const std::string& channel, const std::string& expected) const {
    std::string now;
    for (int i = 0; i < 200; ++i) {
      now = numsub(channel);
      if (now == channel + "\n" + expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return now;
  }

  RedisServer server;
  TestLoop loop;
  std::expected<Client, Error> client = std::unexpected(Error(ErrorKind::kClosed, ""));
};

// Every listener of a channel gets each message once, in order, bytes as published; the
// server sees one subscriber connection for the loop, subscribed once per channel.
TEST(RedisSubscription, MessagesFanOutInOrderOverOneConnection) {
  Fixture f;
  ASSERT_TRUE(f.client.has_value());
  auto first = f.subscribe("d:tunnelOutbox:dev-1");
  ASSERT_TRUE(first.has_value()) << first.error().description();
  auto second = f.subscribe("d:tunnelOutbox:dev-1");
  ASSERT_TRUE(second.has_value());
  auto other = f.subscribe("other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(f.subscriber_connections(), 1);
  EXPECT_EQ(f.numsub("d:tunnelOutbox:dev-1"), "d:tunnelOutbox:dev-1\n1");

  const std::string binary("x\0y\r\n\xff", 6);
  // PUBLISH counts connections, not listeners.
  EXPECT_EQ(f.publish("d:tunnelOutbox:dev-1", "m0"), 1);
  EXPECT_EQ(f.publish("other", binary), 1);
  EXPECT_EQ(f.publish("not-subscribed", "x"), 0);
  for (int i = 1; i < 20; ++i) f.publish("d:tunnelOutbox:dev-1", "m" + std::to_string(i));

  std::vector<std::shared_ptr<const std::string>> payloads;
  for (auto* sub : {&*first, &*second}) {
    for (int i = 0; i < 20; ++i) {
      auto m = f.loop.run(sub->receive());
      ASSERT_TRUE(m.has_value()) << m.error().description();
      EXPECT_EQ(m->channel, "d:tunnelOutbox:dev-1");
      EXPECT_EQ(*m->payload, "m" + std::to_string(i));
      if (i == 0) payloads.push_back(m->payload);
    }
  }
  // One payload, shared by the listeners rather than copied for each.
  EXPECT_EQ(payloads[0], payloads[1]);
  auto m = f.loop.run(other->receive());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->channel, "other");
  EXPECT_EQ(*m->payload, binary);
}

// Each loop has its own subscriber connection; a second one appears only when a second loop
// subscribes, and every loop's listeners get the message.
TEST(RedisSubscription, OneSubscriberConnectionPerLoop) {
  TestLoop worker;  // outlives the client
  Fixture f;
  std::vector<Subscription> on_first, on_worker;
  for (int i = 0; i < 3; ++i) {
    on_first.push_back(f.subscribe("c").value());
    on_worker.push_back(worker.run(f.client->subscribe("c")).value());
  }
  EXPECT_EQ(f.subscriber_connections(), 2);
  EXPECT_EQ(f.publish("c", "m"), 2);
  for (auto& s : on_first) EXPECT_EQ(*f.loop.run(s.receive()).value().payload, "m");
  for (auto& s : on_worker) EXPECT_EQ(*worker.run(s.receive()).value().payload, "m");
}

// The channel stays subscribed while any listener is left and is unsubscribed with the last;
// the connection stays for the next subscription.
TEST(RedisSubscription, ChannelIsUnsubscribedWithItsLastListener) {
  Fixture f;
  std::optional<Subscription> a = f.subscribe("c").value();
  std::optional<Subscription> b = f.subscribe("c").value();
  a.reset();
  EXPECT_EQ(f.publish("c", "still"), 1);
  EXPECT_EQ(*f.loop.run(b->receive()).value().payload, "still");
  b.reset();
  EXPECT_EQ(f.numsub_becomes("c", "0"), "c\n0");
  EXPECT_EQ(f.publish("c", "nobody"), 0);

  auto again = f.subscribe("c");
  ASSERT_TRUE(again.has_value()) << again.error().description();
  EXPECT_EQ(f.publish("c", "back"), 1);
  EXPECT_EQ(*f.loop.run(again->receive()).value().payload, "back");
  EXPECT_EQ(f.subscriber_connections(), 1);
}

// Past its limits, or when the account refuses, a subscription has fallen behind: it drops
// what it holds and reports `lagged`, while the other listeners of the channel get everything.
TEST(RedisSubscription, FallingBehindEndsOnlyThatSubscription) {
  struct Case {
    std::string name;
    SubscriptionLimits limits;
    std::size_t budget;
    std::string description;
  };
  const std::string payload(1000, 'p');
  const Case cases[] = {
      {"messages",
       {4, 1 << 20},
       1 << 20,
       "Redis subscriber lagged: the subscription fell behind: more than 4 messages waiting"},
      {"bytes",
       {128, 3500},
       1 << 20,
       "Redis subscriber lagged: the subscription fell behind: more than 3500 payload bytes "
       "waiting"},
      {"account",
       {128, 1 << 20},
       5000,
       "Redis subscriber lagged: the subscription fell behind: its consumer's memory budget is "
       "spent"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = std::make_shared<CountingAccount>(c.budget);
    auto slow = f.subscribe("c", c.limits, account);
    auto keeping_up = f.subscribe("c");
    ASSERT_TRUE(slow.has_value() && keeping_up.has_value());
    for (int i = 0; i < 10; ++i) f.publish("c", payload);
    for (int i = 0; i < 10; ++i) {
      auto m = f.loop.run(keeping_up->receive());
      ASSERT_TRUE(m.has_value()) << m.error().description();
    }
    for (int i = 0; i < 2; ++i) {
      auto lagged = f.loop.run(slow->receive());
      ASSERT_FALSE(lagged.has_value());
      EXPECT_EQ(lagged.error().kind(), ErrorKind::kLagged);
      EXPECT_EQ(lagged.error().description(), c.description);
    }
    f.loop.settle();
    EXPECT_EQ(account->held(), 0u);  // what it held was given back
    // The others still listen: the channel is subscribed, the connection alive.
    EXPECT_EQ(f.publish("c", "after"), 1);
    EXPECT_EQ(*f.loop.run(keeping_up->receive()).value().payload, "after");
  }
}

// A subscription with nothing waiting keeps one message whatever its size; the limits bound
// what waits with it, and the account is asked all the same.
TEST(RedisSubscription, OneMessageOfAnySizeIsKeptWhenNothingWaits) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::size_t budget;
    bool lagged;
  };
  const SubscriptionLimits limits{4, 3500};
  const Case cases[] = {
      {"alone", {10000}, 1 << 20, false},
      {"behind a waiting message", {1000, 10000}, 1 << 20, true},
      {"with a message behind it", {10000, 1000}, 1 << 20, true},
      {"past the account", {10000}, 5000, true},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = "big:" + c.name;
    auto account = std::make_shared<CountingAccount>(c.budget);
    {
      auto sub = f.subscribe(channel, limits, account);
      ASSERT_TRUE(sub.has_value());
      for (const std::size_t bytes : c.sizes) f.publish(channel, std::string(bytes, 'p'));
      // A round trip on the subscriber connection: every message has been offered.
      ASSERT_TRUE(f.subscribe("sync:" + c.name).has_value());
      auto first = f.loop.run(sub->receive());
      if (c.lagged) {
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().kind(), ErrorKind::kLagged);
      } else {
        ASSERT_TRUE(first.has_value()) << first.error().description();
        EXPECT_EQ(*first->payload, std::string(c.sizes[0], 'p'));
        f.publish(channel, "next");
        auto next = f.loop.run(sub->receive());
        ASSERT_TRUE(next.has_value()) << next.error().description();
        EXPECT_EQ(*next->payload, "next");
      }
    }
    f.loop.settle();
    EXPECT_EQ(account->held(), 0u);
  }
}

// What waits is charged to the account and given back when received or dropped.
TEST(RedisSubscription, WaitingMessagesAreChargedToTheAccount) {
  Fixture f;
  auto account = std::make_shared<CountingAccount>(1 << 20);
  std::optional<Subscription> sub = f.subscribe("c", {}, account).value();
  f.publish("c", std::string(1000, 'a'));
  f.publish("c", std::string(2000, 'b'));
  auto other = f.subscribe("c").value();  // a round trip after the publishes
  f.loop.settle();
  const std::size_t both = account->held();
  EXPECT_GE(both, 3000u);
  EXPECT_LT(both, 3000u + 1000u);
  ASSERT_TRUE(f.loop.run(sub->receive()).has_value());
  f.loop.settle();
  EXPECT_GE(account->held(), 2000u);
  EXPECT_LT(account->held(), both - 1000u);
  sub.reset();
  f.loop.settle();
  f.loop.settle();
  EXPECT_EQ(account->held(), 0u);
}

// When the connection fails, what was read is still handed out, then every subscription on
// it ends with `closed`; a waiting receive is woken. The next subscription makes a new
// connection.
TEST(RedisSubscription, FailedConnectionEndsItsSubscriptionsAndIsReplaced) {
  Fixture f;
  auto with_message = f.subscribe("a").value();
  auto waiting = f.subscribe("b").value();
  f.publish("a", "kept");
  auto woken = asio::co_spawn(f.loop.executor(), waiting.receive(), asio::use_future);
  EXPECT_EQ(woken.wait_for(200ms), std::future_status::timeout);
  f.server.cli({"CLIENT", "KILL", "TYPE", "pubsub"});

  auto ended = woken.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(ended.error().description(),
            "Redis connection closed: the subscriber connection failed: Redis connection error: "
            "connection lost: connection closed by the server");
  EXPECT_EQ(*f.loop.run(with_message.receive()).value().payload, "kept");
  for (int i = 0; i < 2; ++i) {
    auto closed = f.loop.run(with_message.receive());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), ErrorKind::kClosed);
  }

  auto replaced = f.subscribe("a");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().description();
  EXPECT_EQ(f.publish("a", "again"), 1);
  EXPECT_EQ(*f.loop.run(replaced->receive()).value().payload, "again");

  // A server that is gone fails the next subscription with the connect error, and the one
  // after that tries again.
  f.server.kill();
  EXPECT_EQ(f.loop.run(replaced->receive()).error().kind(), ErrorKind::kClosed);
  auto refused = f.subscribe("a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIo);
  f.server.start();
  auto back = f.subscribe("a");
  ASSERT_TRUE(back.has_value()) << back.error().description();
}

// subscribe() raced with a timer, as a tunnel races it with its end: nothing when the timer
// won.
asio::awaitable<std::optional<std::expected<Subscription, Error>>> subscribe_within(
    Client client, std::string channel, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto subscribing = client.subscribe(std::move(channel));
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto race = std::move(subscribing) || std::move(waiting);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// A subscribe given up while its SUBSCRIBE is in flight leaves nothing behind: the late
// confirmation unsubscribes the channel, and the connection goes on serving its other
// subscriptions and the next subscribe of that channel.
TEST(RedisSubscription, SubscribeGivenUpInFlightLeavesNoSubscription) {
  Fixture f;
  auto other = f.subscribe("other").value();
  // Redis holds every command for a second: the SUBSCRIBE is written but not confirmed.
  f.server.cli({"CLIENT", "PAUSE", "1000", "ALL"});
  auto given_up = f.loop.run(subscribe_within(*f.client, "late", 200ms));
  EXPECT_FALSE(given_up.has_value());

  EXPECT_EQ(f.numsub_becomes("late", "0"), "late\n0");
  EXPECT_EQ(f.publish("other", "still here"), 1);
  EXPECT_EQ(*f.loop.run(other.receive()).value().payload, "still here");
  auto again = f.subscribe("late");
  ASSERT_TRUE(again.has_value()) << again.error().description();
  EXPECT_EQ(f.publish("late", "heard"), 1);
  EXPECT_EQ(*f.loop.run(again->receive()).value().payload, "heard");
}

TEST(RedisSubscription, UsesTheCredentialsAndDatabaseOfTheClient) {
  Fixture f({"--requirepass", "pw"}, ":pw@");
  ASSERT_TRUE(f.client.has_value()) << f.client.error().description();
  auto sub = f.subscribe("c");
  ASSERT_TRUE(sub.has_value()) << sub.error().description();
  EXPECT_EQ(f.publish("c", "m"), 1);
  EXPECT_EQ(*f.loop.run(sub->receive()).value().payload, "m");

  // The password changes: the command connection stays, a new subscriber connection fails.
  f.server.cli({"-a", "pw", "--no-auth-warning", "CONFIG", "SET", "requirepass", "new"});
  f.server.cli({"-a", "new", "--no-auth-warning", "CLIENT", "KILL", "TYPE", "pubsub"});
  EXPECT_EQ(f.loop.run(sub->receive()).error().kind(), ErrorKind::kClosed);
  auto refused = f.subscribe("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAuth);
}

}  // namespace
}  // namespace velmora::redis
