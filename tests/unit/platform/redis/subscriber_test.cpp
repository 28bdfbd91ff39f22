/*
 * Tests the subscribing side of the Redis code: messages published through an ordinary client must
 * reach a Subscriber on a connection of its own. The fixture starts a server, a loop and a client;
 * a test then opens a subscriber, awaits subscribe before publishing, since Redis keeps no message
 * for later subscribers, and takes messages out with receive. What arrives between two receives
 * waits in a bounded buffer. The tests cover its order, its overflow and what is left of it when
 * the connection ends.
 */
#include <gtest/gtest.h>

#include "platform/redis/client.h"
#include "platform/redis/subscriber.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_loop.h"

namespace velmora::redis {
namespace {

using testing::RedisServer;
using testing::TestLoop;
using namespace std::chrono_literals;

struct Fixture {
  // userinfo goes in front of the host and brings its own at sign, as in ":pw@". A failed connect
  // is not reported here; it stays in client as an error for the test to look at.
  explicit Fixture(std::vector<std::string> server_args = {}, std::string userinfo = "",
                   Options options = {})
      : server(std::move(server_args)) {
    auto config = parse_url("redis://" + userinfo + "127.0.0.1:" + std::to_string(server.port()));
    client = loop.run(Client::connect(loop.executor(), *config, options));
  }

  // Takes address, credentials and options from the client, so client has to hold a value when
  // this is called.
  std::expected<Subscriber, Error> subscriber() {
    return loop.run(Subscriber::connect(loop.executor(), client->config(), client->options()));
  }

  // Waits until the server has handed every published message to the subscriber socket
  // and the subscriber has had time to read them.
  void settle() { std::this_thread::sleep_for(300ms); }

  // The order matters: members are destroyed from the last to the first, so the client goes before
  // its loop, and the loop before the server. The client begins as an error because the
  // constructor needs the server's port before it can connect.
  RedisServer server;
  TestLoop loop;
  std::expected<Client, Error> client = std::unexpected(Error(ErrorKind::kClosed, ""));
};

TEST(RedisSubscriber, ReceivesPublishedMessagesInOrder) {
  Fixture f;
  ASSERT_TRUE(f.client.has_value());
  auto sub = f.subscriber();
  ASSERT_TRUE(sub.has_value()) << sub.error().description();
  ASSERT_TRUE(f.loop.run(sub->subscribe("d:tunnelOutbox:dev-1")));
  ASSERT_TRUE(f.loop.run(sub->subscribe("other")));

  const std::string binary("x\0y\r\n\xff", 6);
  // PUBLISH answers with the number of subscribers reached: 1 where the subscription is in place,
  // 0 for a channel nobody listens to.
  EXPECT_EQ(f.loop.run(f.client->publish("d:tunnelOutbox:dev-1", "first")).value(), 1);
  EXPECT_EQ(f.loop.run(f.client->publish("other", binary)).value(), 1);
  EXPECT_EQ(f.loop.run(f.client->publish("not-subscribed", "x")).value(), 0);
  // With the two messages above, 22 are sent before the first receive, so the default buffer has
  // to hold that many.
  for (int i = 0; i < 20; ++i) {
    f.loop.run(f.client->publish("d:tunnelOutbox:dev-1", std::to_string(i)));
  }

  auto first = f.loop.run(sub->receive());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->channel, "d:tunnelOutbox:dev-1");
  EXPECT_EQ(first->payload, "first");
  auto second = f.loop.run(sub->receive());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->channel, "other");
  EXPECT_EQ(second->payload, binary);
  // The message to "not-subscribed" was sent before these, so had it been delivered, the first
  // payload here would be "x" instead of "0".
  for (int i = 0; i < 20; ++i) {
    auto m = f.loop.run(sub->receive());
    ASSERT_TRUE(m.has_value()) << m.error().description();
    EXPECT_EQ(m->payload, std::to_string(i));
  }
}

// A receiver that falls behind by more than the buffer learns about the loss, then goes on
// with the newest messages.
TEST(RedisSubscriber, OverflowIsReportedAsAnError) {
  Options options;
  // Ten messages, 0 to 9, against room for four: 0 to 5 are dropped, which gives the 6 in the
  // error, and 6 to 9 remain.
  options.subscriber_buffer = 4;
  Fixture f({}, "", options);
  auto sub = f.subscriber();
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(f.loop.run(sub->subscribe("c")));
  for (int i = 0; i < 10; ++i) f.loop.run(f.client->publish("c", std::to_string(i)));
  // The overflow has to be complete before the first receive; an earlier one would take a message
  // out and change the number dropped.
  f.settle();

  auto lagged = f.loop.run(sub->receive());
  ASSERT_FALSE(lagged.has_value());
  EXPECT_EQ(lagged.error().kind(), ErrorKind::kLagged);
  EXPECT_EQ(lagged.error().description(),
            "Redis subscriber lagged: the receiver fell behind; 6 messages were dropped");
  for (int i = 6; i < 10; ++i) {
    auto m = f.loop.run(sub->receive());
    ASSERT_TRUE(m.has_value()) << m.error().description();
    EXPECT_EQ(m->payload, std::to_string(i));
  }
}

// Messages read before the server went away are still delivered; then the stream ends.
TEST(RedisSubscriber, StreamClosesWhenTheServerDies) {
  Fixture f;
  auto sub = f.subscriber();
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(f.loop.run(sub->subscribe("c")));
  f.loop.run(f.client->publish("c", "kept"));
  // Without this wait the kill could come before the message was read from the socket, and it
  // would be lost with the connection.
  f.settle();
  f.server.kill();

  auto kept = f.loop.run(sub->receive());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->payload, "kept");
  // Asked twice because the end is lasting: a later receive gets the same error and does not wait.
  for (int i = 0; i < 2; ++i) {
    auto closed = f.loop.run(sub->receive());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), ErrorKind::kClosed);
    EXPECT_EQ(closed.error().description(),
              "Redis connection closed: subscription connection lost: connection closed by the "
              "server");
  }
  // Unlike the client, which reconnects on its next command, a subscriber whose connection is lost
  // stays closed for new subscriptions too.
  auto subscribe = f.loop.run(sub->subscribe("d"));
  ASSERT_FALSE(subscribe.has_value());
  EXPECT_EQ(subscribe.error().kind(), ErrorKind::kClosed);
}

// A receive that is already waiting is woken by the loss of the connection.
TEST(RedisSubscriber, WaitingReceiverIsWokenByTheEnd) {
  Fixture f;
  auto sub = f.subscriber();
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(f.loop.run(sub->subscribe("c")));
  auto waiting = asio::co_spawn(f.loop.executor(), sub->receive(), asio::use_future);
  // The timeout shows that the receive is really pending before the server is killed; otherwise
  // the test would repeat the one above.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  f.server.kill();
  auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::kClosed);
}

TEST(RedisSubscriber, UsesTheCredentialsOfTheClient) {
  Fixture f({"--requirepass", "pw"}, ":pw@");
  ASSERT_TRUE(f.client.has_value()) << f.client.error().description();
  auto sub = f.subscriber();
  ASSERT_TRUE(sub.has_value()) << sub.error().description();
  ASSERT_TRUE(f.loop.run(sub->subscribe("c")));
  EXPECT_EQ(f.loop.run(f.client->publish("c", "m")).value(), 1);
  EXPECT_EQ(f.loop.run(sub->receive()).value().payload, "m");

  // A copy, so the client keeps its working password.
  Config wrong = f.client->config();
  wrong.password = "nope";
  auto refused = f.loop.run(Subscriber::connect(f.loop.executor(), wrong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAuth);
}

TEST(RedisSubscriber, DroppingTheSubscriberClosesItsConnection) {
  Fixture f;
  {
    auto sub = f.subscriber();
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(f.loop.run(sub->subscribe("c")));
    // NUMSUB prints the channel and its number of subscribers on separate lines. The 1 proves that
    // the subscription existed before the subscriber is dropped.
    EXPECT_EQ(f.server.cli({"PUBSUB", "NUMSUB", "c"}), "c\n1");
  }
  std::string numsub;
  // The server notices a closed connection in its own time, so it is asked up to 100 times, 20 ms
  // apart, which makes about two seconds.
  for (int i = 0; i < 100; ++i) {
    numsub = f.server.cli({"PUBSUB", "NUMSUB", "c"});
    if (numsub == "c\n0") break;
    std::this_thread::sleep_for(20ms);
  }
  // Decides the test whether the loop found the 0 or ran out of tries.
  EXPECT_EQ(numsub, "c\n0");
}

}  // namespace
}  // namespace velmora::redis
