// What a shared subscriber connection must survive: pings in and out of pubsub mode,
// confirmations and refusals interleaved with messages, a channel subscribed again while its
// UNSUBSCRIBE is in flight, servers that hang or misbehave, racing first subscriptions, a
// stalled subscription beside busy ones, and a receive cancelled as its message arrives.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <sstream>
#include <thread>

#include "platform/redis/client.h"
#include "tests/support/fake_listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_loop.h"

namespace velmora::redis {
namespace {

using testing::FakeServer;
using testing::RedisServer;
using testing::TestLoop;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using Subscribed = std::expected<Subscription, Error>;

std::expected<Client, Error> connect(TestLoop& loop, const std::string& url, Options options = {}) {
  auto config = parse_url(url);
  EXPECT_TRUE(config.has_value());
  return loop.run(Client::connect(loop.executor(), *config, options));
}

// The fields of each connection the server has, but the asking one, by connection id.
std::map<std::string, std::map<std::string, std::string>> client_list(
    const RedisServer& server, const std::vector<std::string>& auth = {}) {
  std::vector<std::string> args = auth;
  args.insert(args.end(), {"CLIENT", "LIST"});
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream lines(server.cli(args));
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      auto eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (fields["cmd"] != "client|list") out[fields["id"]] = fields;
  }
  return out;
}

// The id of the one connection whose last command was `cmd`, or "" (none or several).
std::string connection_with_cmd(const RedisServer& server, const std::string& cmd) {
  std::string id;
  for (auto& [cid, fields] : client_list(server)) {
    if (fields["cmd"] != cmd) continue;
    if (!id.empty()) return "";
    id = cid;
  }
  return id;
}

// The next message, or a failure when none comes within seconds (instead of hanging).
std::expected<Message, Error> receive(TestLoop& loop, Subscription& sub) {
  return loop.run([&]() -> asio::awaitable<std::expected<Message, Error>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    auto receiving = sub.receive();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(receiving) || std::move(waiting));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::unexpected(Error(ErrorKind::kTimeout, "no message within 5 s"));
  }());
}

std::string wait_numsub(const RedisServer& server, const std::string& channel,
                        const std::string& expected) {
  std::string now;
  for (int i = 0; i < 200; ++i) {
    now = server.cli({"PUBSUB", "NUMSUB", channel});
    if (now == channel + "\n" + expected) break;
    std::this_thread::sleep_for(10ms);
  }
  return now;
}

// HELLO is never sent (the reader speaks RESP2), and PING keeps a quiet connection checked:
// answered with a "pong" push while channels are subscribed and with +PONG once none is left,
// neither of which may end the connection.
TEST(RedisSubscriptionTraps, Resp2AndPingInAndOutOfPubsubMode) {
  RedisServer server;
  TestLoop loop;
  Options options;
  options.ping_interval = 50ms;
  auto client = connect(loop, server.url(), options);
  ASSERT_TRUE(client.has_value());

  std::optional<Subscription> sub = loop.run(client->subscribe("c")).value();
  std::this_thread::sleep_for(300ms);
  const std::string id = connection_with_cmd(server, "ping");
  ASSERT_FALSE(id.empty()) << "the subscriber connection was not pinged";
  auto fields = client_list(server)[id];
  EXPECT_EQ(fields["resp"], "2");
  EXPECT_EQ(fields["sub"], "1");
  EXPECT_EQ(loop.run(client->publish("c", "m")).value(), 1);
  EXPECT_EQ(*receive(loop, *sub).value().payload, "m");

  sub.reset();  // out of pubsub mode
  ASSERT_EQ(wait_numsub(server, "c", "0"), "c\n0");
  std::this_thread::sleep_for(300ms);
  fields = client_list(server)[id];
  EXPECT_EQ(fields["sub"], "0");
  EXPECT_EQ(fields["cmd"], "ping");

  // Still the same connection: the +PONG answers did not end it.
  sub = loop.run(client->subscribe("c")).value();
  EXPECT_EQ(client_list(server)[id]["sub"], "1");
  EXPECT_EQ(loop.run(client->publish("c", "again")).value(), 1);
  EXPECT_EQ(*receive(loop, *sub).value().payload, "again");
}

// SUBSCRIBEs sent together, some refused by the ACL (one -NOPERM for the whole command, naming
// no channel), while messages stream in: each caller gets its own answer, and a refusal fails
// only its own subscription, not the connection.
TEST(RedisSubscriptionTraps, ConfirmationsAndRefusalsInterleavedWithMessages) {
  RedisServer server(
      {"--user", "alice", "on", ">pw", "~*", "resetchannels", "&allowed:*", "+@all"});
  TestLoop loop;
  TestLoop publisher_loop;
  const std::string url = "redis://alice:pw@127.0.0.1:" + std::to_string(server.port());
  auto client = connect(loop, url);
  ASSERT_TRUE(client.has_value()) << client.error().description();
  auto busy = loop.run(client->subscribe("allowed:busy", {100'000, 1u << 30})).value();

  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::thread flood([&] {
    while (!stop) {
      if (publisher_loop.run(client->publish("allowed:busy", "x"))) ++published;
    }
  });
  while (published < 50) std::this_thread::sleep_for(1ms);

  const std::vector<std::string> channels = {"allowed:1", "denied:1", "allowed:2", "allowed:3",
                                             "denied:2",  "denied:3", "allowed:4"};
  auto results = loop.run([&]() -> asio::awaitable<std::vector<Subscribed>> {
    std::vector<asio::awaitable<Subscribed>> all;
    auto a = client->subscribe(channels[0]);
    auto b = client->subscribe(channels[1]);
    auto c = client->subscribe(channels[2]);
    auto d = client->subscribe(channels[3]);
    auto e = client->subscribe(channels[4]);
    auto f = client->subscribe(channels[5]);
    auto g = client->subscribe(channels[6]);
    auto together = std::move(a) && std::move(b) && std::move(c) && std::move(d) && std::move(e) &&
                    std::move(f) && std::move(g);
    auto [ra, rb, rc, rd, re, rf, rg] = co_await std::move(together);
    std::vector<Subscribed> out;
    for (auto* r : {&ra, &rb, &rc, &rd, &re, &rf, &rg}) out.push_back(std::move(*r));
    co_return out;
  }());
  stop = true;
  flood.join();

  for (std::size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(channels[i]);
    if (channels[i].starts_with("denied")) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().kind(), ErrorKind::kServer);
      EXPECT_EQ(results[i].error().description().rfind("Redis error: NOPERM", 0), 0u)
          << results[i].error().description();
    } else {
      ASSERT_TRUE(results[i].has_value()) << results[i].error().description();
      EXPECT_EQ(loop.run(client->publish(channels[i], channels[i])).value(), 1);
      EXPECT_EQ(*receive(loop, *results[i]).value().payload, channels[i]);
    }
  }
  // Every message of the busy channel arrived, the connection never dropped.
  for (int i = 0; i < published; ++i) {
    auto m = receive(loop, busy);
    ASSERT_TRUE(m.has_value()) << m.error().description();
  }
  EXPECT_EQ(server.cli({"--user", "alice", "--pass", "pw", "--no-auth-warning", "PUBSUB", "NUMSUB",
                        "allowed:busy"}),
            "allowed:busy\n1");
}

// A listener arriving while its channel's UNSUBSCRIBE is in flight sends SUBSCRIBE again, and
// the late unsubscribe confirmation does not detach it; if that listener gives up before the
// confirmation, the channel ends unsubscribed.
TEST(RedisSubscriptionTraps, SubscribeWhileUnsubscribeIsInFlight) {
  struct Case {
    bool gives_up;
    std::string numsub;
  };
  for (const Case& c : {Case{false, "1"}, Case{true, "0"}}) {
    SCOPED_TRACE(c.gives_up ? "gives up" : "waits");
    RedisServer server;
    TestLoop loop;
    auto client = connect(loop, server.url());
    ASSERT_TRUE(client.has_value());
    std::optional<Subscription> first = loop.run(client->subscribe("c")).value();

    // Paused, Redis answers neither the UNSUBSCRIBE nor the SUBSCRIBE behind it until later.
    server.cli({"CLIENT", "PAUSE", "400", "ALL"});
    auto second = loop.run([&]() -> asio::awaitable<Subscribed> {
      first.reset();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      asio::steady_timer timer(co_await asio::this_coro::executor, c.gives_up ? 100ms : 5000ms);
      auto subscribing = client->subscribe("c");
      auto waiting = timer.async_wait(asio::use_awaitable);
      auto raced = co_await (std::move(subscribing) || std::move(waiting));
      if (raced.index() == 0) co_return std::move(std::get<0>(raced));
      co_return std::unexpected(Error(ErrorKind::kCanceled, "gave up"));
    }());
    if (c.gives_up) {
      ASSERT_FALSE(second.has_value());
      std::this_thread::sleep_for(500ms);  // the pause ends, both replies arrive
    } else {
      ASSERT_TRUE(second.has_value()) << second.error().description();
      EXPECT_EQ(loop.run(client->publish("c", "kept")).value(), 1);
      EXPECT_EQ(*receive(loop, *second).value().payload, "kept");
    }
    EXPECT_EQ(wait_numsub(server, "c", c.numsub), "c\n" + c.numsub);
    // The connection is fine either way.
    auto later = loop.run(client->subscribe("d"));
    ASSERT_TRUE(later.has_value()) << later.error().description();
  }
}

// SUBSCRIBE is bounded by the command timeout; a server that breaks the connection or answers
// garbage fails the subscription too. Subscriptions racing the loop's first connection share
// one attempt and its failure; the next subscription makes a new connection.
TEST(RedisSubscriptionTraps, MisbehavingServersFailTheSubscriptionsWaitingOnThem) {
  struct Case {
    FakeServer::Mode mode;
    ErrorKind kind;
    std::string description;
  };
  const Case cases[] = {
      {FakeServer::Mode::silent, ErrorKind::kTimeout,
       "Redis timeout: no reply from the server within 200 ms"},
      {FakeServer::Mode::close_on_read, ErrorKind::kIo,
       "Redis connection error: connection lost: connection closed by the server"},
      {FakeServer::Mode::garbage, ErrorKind::kProtocol,
       "Redis protocol error: Protocol error, got \"!\" as reply type byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    FakeServer fake(c.mode);
    TestLoop loop;
    Options options;
    options.command_timeout = 200ms;
    auto client = connect(loop, fake.url(), options);
    ASSERT_TRUE(client.has_value());
    ASSERT_EQ(fake.accepted(), 1);  // the command connection
    auto [first, second] = loop.run([&]() -> asio::awaitable<std::tuple<Subscribed, Subscribed>> {
      auto a = client->subscribe("a");
      auto b = client->subscribe("b");
      co_return co_await (std::move(a) && std::move(b));
    }());
    for (auto* r : {&first, &second}) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().kind(), c.kind);
      EXPECT_EQ(r->error().description(), c.description);
    }
    EXPECT_EQ(fake.accepted(), 2);  // one subscriber connection for both
    auto again = loop.run(client->subscribe("a"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), c.kind);
    EXPECT_EQ(fake.accepted(), 3);  // the failed one was replaced
  }
}

// Racing first subscriptions make one connection, AUTH and SELECT included.
TEST(RedisSubscriptionTraps, RacingFirstSubscriptionsShareOneConnection) {
  RedisServer server({"--requirepass", "pw"});
  TestLoop loop;
  auto client = connect(loop, "redis://:pw@127.0.0.1:" + std::to_string(server.port()) + "/4");
  ASSERT_TRUE(client.has_value());
  auto [a, b] = loop.run([&]() -> asio::awaitable<std::tuple<Subscribed, Subscribed>> {
    auto first = client->subscribe("a");
    auto second = client->subscribe("b");
    co_return co_await (std::move(first) && std::move(second));
  }());
  ASSERT_TRUE(a.has_value()) << a.error().description();
  ASSERT_TRUE(b.has_value()) << b.error().description();
  int subscribers = 0;
  for (auto& [id, fields] : client_list(server, {"-a", "pw", "--no-auth-warning"})) {
    if (fields["sub"] != "0") {
      ++subscribers;
      EXPECT_EQ(fields["sub"], "2");
      EXPECT_EQ(fields["db"], "4");
    }
  }
  EXPECT_EQ(subscribers, 1);
}

// Redis drops a subscriber connection whose output it cannot hand over (here past 1 MiB): the
// socket is read whatever a stalled subscription does, so the busy one gets everything.
TEST(RedisSubscriptionTraps, AStalledSubscriptionNeverStopsTheReading) {
  RedisServer server({"--client-output-buffer-limit", "pubsub 1mb 0 0"});
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value());
  auto stalled = loop.run(client->subscribe("c", {4, 1u << 20})).value();
  auto busy = loop.run(client->subscribe("c", {100'000, 1u << 30})).value();
  const std::string payload(10 * 1024, 'p');
  constexpr int kMessages = 1000;  // 10 MiB in all
  loop.run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < kMessages; ++i) co_await client->publish("c", payload);
    co_return 0;
  }());
  for (int i = 0; i < kMessages; ++i) {
    auto m = receive(loop, busy);
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().description();
  }
  EXPECT_EQ(receive(loop, stalled).error().kind(), ErrorKind::kLagged);
  EXPECT_EQ(server.cli({"PUBSUB", "NUMSUB", "c"}), "c\n1");
}

// A receive cancelled after its message was handed over, but before it resumed, gives the
// message back: rounds where another branch wins in the same turn lose nothing.
TEST(RedisSubscriptionTraps, CancelledReceiveHandsItsMessageBack) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value());
  auto sub = loop.run(client->subscribe("c")).value();
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) loop.run(client->publish("c", std::to_string(i)));
  loop.run(client->publish("c", "end"));
  std::this_thread::sleep_for(200ms);  // all read and waiting

  auto got = loop.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < kMessages; ++round) {
      // The other branch is ready in the same turn the message is handed over.
      auto other = asio::post(ex, asio::use_awaitable);
      auto receiving = sub.receive();
      if (round % 2 == 0) {
        auto raced = co_await (std::move(other) || std::move(receiving));
        if (raced.index() == 1) out.push_back(*std::get<1>(raced).value().payload);
      } else {
        auto raced = co_await (std::move(receiving) || std::move(other));
        if (raced.index() == 0) out.push_back(*std::get<0>(raced).value().payload);
      }
    }
    for (;;) {
      auto m = co_await sub.receive();
      if (!m || *m->payload == "end") break;
      out.push_back(*m->payload);
    }
    co_return out;
  }());
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velmora::redis
