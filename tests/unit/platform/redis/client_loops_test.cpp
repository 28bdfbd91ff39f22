// Callers on loops other than the client's own: each such loop gets a connection of its own,
// with the same guarantees as the first one.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <set>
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

// The client's loop and two worker loops. Declared before any client, so that every handle
// is gone before the loops it used.
struct Loops {
  TestLoop client_loop;
  TestLoop worker_a;
  TestLoop worker_b;

  std::expected<Client, Error> connect(const std::string& url, Options options = {}) {
    auto config = parse_url(url);
    EXPECT_TRUE(config.has_value());
    return client_loop.run(Client::connect(client_loop.executor(), *config, options));
  }
};

// The last command of each connection the server has, except the one asking.
std::multiset<std::string> last_commands(const RedisServer& server) {
  std::multiset<std::string> commands;
  std::istringstream lines(server.cli({"CLIENT", "LIST"}));
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(" cmd=");
    if (at == std::string::npos) continue;
    std::string cmd = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
    if (cmd != "client|list") commands.insert(cmd);
  }
  return commands;
}

TEST(RedisClientLoops, EachLoopUsesAConnectionOfItsOwn) {
  RedisServer server;
  Loops loops;
  auto client = loops.connect(server.url() + "/2");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(last_commands(server), (std::multiset<std::string>{"select"}));  // connected only

  ASSERT_TRUE(loops.worker_a.run(client->set_ex("k", "from-a", 60)));
  EXPECT_EQ(last_commands(server), (std::multiset<std::string>{"select", "set"}));
  // A connection made for a loop selects the database as well.
  EXPECT_EQ(server.cli({"-n", "2", "GET", "k"}), "from-a");

  EXPECT_EQ(loops.worker_b.run(client->publish("c", "m")).value(), 0);
  EXPECT_EQ(loops.client_loop.run(client->getdel("k")).value(), "from-a");
  EXPECT_EQ(last_commands(server), (std::multiset<std::string>{"getdel", "set", "publish"}));

  // Asking again, and through a copy of the handle, reuses the loop's connection.
  Client copy = *client;
  ASSERT_TRUE(loops.worker_a.run(copy.set_ex("k2", "again", 60)));
  EXPECT_EQ(loops.worker_b.run(copy.getdel("k2")).value(), "again");
  EXPECT_EQ(last_commands(server), (std::multiset<std::string>{"getdel", "set", "getdel"}));
}

// A caller that stops waiting on a worker loop: its command's reply is still read in its
// turn on that loop's connection, and the caller's next command sees its effect.
TEST(RedisClientLoops, CancelledWaitKeepsOrderOnALoopsConnection) {
  using namespace asio::experimental::awaitable_operators;
  RedisServer server;
  Loops loops;
  auto client = loops.connect(server.url());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(loops.worker_a.run(client->set_ex("warm", "1", 60)));  // connection made
  server.cli({"CLIENT", "PAUSE", "1000", "WRITE"});

  auto raced = loops.worker_a.run([&]() -> asio::awaitable<std::expected<void, Error>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto outcome = co_await (client->set_ex("k", "written-after-pause", 60) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    co_return std::unexpected(Error(ErrorKind::kCanceled, "timer won"));
  }());
  ASSERT_FALSE(raced.has_value());
  EXPECT_EQ(raced.error().kind(), ErrorKind::kCanceled);

  auto value = loops.worker_a.run(client->getdel("k"));
  ASSERT_TRUE(value.has_value()) << value.error().description();
  EXPECT_EQ(*value, "written-after-pause");
}

// A loop's connection that cannot be made fails the command with the error a reconnection of
// the first connection gives; once the server is back, the next command makes it.
TEST(RedisClientLoops, ALoopsConnectionThatCannotBeMade) {
  RedisServer server({"--requirepass", "pw"});
  Loops loops;
  auto client = loops.connect("redis://:pw@127.0.0.1:" + std::to_string(server.port()) + "/5");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(loops.client_loop.run(client->set_ex("before", "1", 60)));

  server.kill();
  const std::string refused =
      "Redis connection error: cannot connect to 127.0.0.1:" + std::to_string(server.port()) +
      ": Connection refused";
  // The first connection reconnects once and is refused: the text every loop must give.
  auto on_client_loop = loops.client_loop.run(client->set_ex("during", "1", 60));
  ASSERT_FALSE(on_client_loop.has_value());
  EXPECT_EQ(on_client_loop.error().description(), refused);
  for (int i = 0; i < 2; ++i) {
    auto on_worker = loops.worker_a.run(client->set_ex("during", "1", 60));
    ASSERT_FALSE(on_worker.has_value());
    EXPECT_EQ(on_worker.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(on_worker.error().description(), refused);
  }

  server.start();
  ASSERT_TRUE(loops.worker_a.run(client->set_ex("after", "2", 60)));
  EXPECT_EQ(server.cli({"-a", "pw", "--no-auth-warning", "-n", "5", "GET", "after"}), "2");
  EXPECT_EQ(loops.worker_b.run(client->getdel("after")).value(), "2");
}

// A loop's connection is made within the connect timeout, AUTH included.
TEST(RedisClientLoops, ALoopsConnectionThatTakesTooLong) {
  RedisServer server({"--requirepass", "pw"});
  Loops loops;
  Options options;
  options.connect_timeout = 300ms;
  auto client = loops.connect("redis://:pw@127.0.0.1:" + std::to_string(server.port()), options);
  ASSERT_TRUE(client.has_value());

  server.cli({"-a", "pw", "--no-auth-warning", "CLIENT", "PAUSE", "3000", "ALL"});
  auto slow = loops.worker_a.run(client->set_ex("k", "v", 60));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(slow.error().description(),
            "Redis timeout: connecting to 127.0.0.1:" + std::to_string(server.port()) +
                " took longer than 300 ms");
  server.cli({"-a", "pw", "--no-auth-warning", "CLIENT", "UNPAUSE"});
  EXPECT_TRUE(loops.worker_a.run(client->set_ex("k", "v", 60)));
}

// A server that breaks every connection: on a worker loop, the loop's own connection is made
// (a second accepted connection), fails its command, and the next command reconnects once
// (a third) and fails the same way.
TEST(RedisClientLoops, MisbehavingServersOnALoopsConnection) {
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
    Loops loops;
    Options options;
    options.command_timeout = 200ms;
    auto client = loops.connect(fake.url(), options);
    ASSERT_TRUE(client.has_value());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = loops.worker_a.run(client->getdel("k"));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), c.kind);
      EXPECT_EQ(result.error().description(), c.description);
    }
    EXPECT_EQ(fake.accepted(), 3);
  }
}

// Dropping the last handle closes every loop's connection and fails what waits on them.
TEST(RedisClientLoops, DroppingTheClientClosesEveryConnection) {
  RedisServer server;
  Loops loops;
  {
    auto client = loops.connect(server.url());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(loops.worker_a.run(client->set_ex("k", "v", 60)));
    ASSERT_TRUE(loops.worker_b.run(client->set_ex("k", "v", 60)));
    EXPECT_EQ(last_commands(server).size(), 3u);
  }
  for (int i = 0; i < 100 && !last_commands(server).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(last_commands(server).empty());
}

}  // namespace
}  // namespace velmora::redis
