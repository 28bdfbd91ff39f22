// A command connection under a server that stops answering for a while (CLIENT PAUSE): the
// callers that give up take their unwritten commands with them, and the backlog is bounded.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <regex>
#include <thread>

#include "platform/redis/client.h"
#include "platform/redis/detail/client_impl.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_loop.h"

namespace velmora::redis {
namespace {

using testing::RedisServer;
using testing::TestLoop;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::expected<Client, Error> connect(TestLoop& loop, const RedisServer& server,
                                     Options options = {}) {
  auto config = parse_url(server.url());
  EXPECT_TRUE(config.has_value());
  return loop.run(Client::connect(loop.executor(), *config, options));
}

// How many PUBLISH commands the server has run.
long publishes_run(const RedisServer& server) {
  std::smatch match;
  std::string stats = server.cli({"INFO", "commandstats"});
  if (!std::regex_search(stats, match, std::regex("cmdstat_publish:calls=([0-9]+)"))) return 0;
  return std::stol(match[1]);
}

// Callers that give up while Redis is paused: only the commands already written (the write
// window) run; the others are never sent, and later commands get their own replies.
TEST(RedisClientBounds, CommandsWhoseCallersGaveUpBeforeTheyWereWrittenAreNotSent) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server);
  ASSERT_TRUE(client.has_value());
  constexpr int kCallers = 2000;
  // Long enough for every caller to give up while paused, even on a loaded machine.
  server.cli({"CLIENT", "PAUSE", "3000", "ALL"});

  auto gave_up = loop.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto count = std::make_shared<int>(0);
    auto left = std::make_shared<int>(kCallers);
    asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          ex,
          [&, count, left]() -> asio::awaitable<void> {
            asio::steady_timer patience(co_await asio::this_coro::executor, 100ms);
            auto publishing = client->publish("c", "m");
            auto waiting = patience.async_wait(asio::use_awaitable);
            auto raced = co_await (std::move(publishing) || std::move(waiting));
            if (raced.index() == 1) ++*count;
            if (--*left == 0) all_done.cancel();
          },
          asio::detached);
    }
    co_await all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return *count;
  }());
  EXPECT_EQ(gave_up, kCallers);

  // Once the pause is over, a later command is answered after what was written.
  ASSERT_TRUE(loop.run(client->set_ex("k", "v", 60)));
  EXPECT_EQ(loop.run(client->getdel("k")).value(), "v");
  const long run = publishes_run(server);
  EXPECT_GT(run, 0);
  EXPECT_LE(run, static_cast<long>(detail::kWriteWindowCommands));
}

// Past either bound a command fails at once with `busy`; the ones admitted are answered once
// the server is back.
TEST(RedisClientBounds, PendingCommandsAndBytesAreBounded) {
  struct Case {
    std::string name;
    std::size_t max_commands;
    std::size_t max_bytes;
    std::size_t payload;
    int commands;
    int admitted;
  };
  // PUBLISH c <n bytes> takes 29 bytes, the digits of n and the n bytes.
  const Case cases[] = {
      {"commands", 100, 64u << 20, 1, 150, 100},
      {"bytes", 10'000, 10 * (29 + 4 + 1000), 1000, 25, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server;
    TestLoop loop;
    Options options;
    options.max_pending_commands = c.max_commands;
    options.max_pending_bytes = c.max_bytes;
    auto client = connect(loop, server, options);
    ASSERT_TRUE(client.has_value());
    server.cli({"CLIENT", "PAUSE", "500", "ALL"});
    const std::string message(c.payload, 'm');

    auto results = loop.run([&]() -> asio::awaitable<std::vector<std::expected<long, Error>>> {
      auto ex = co_await asio::this_coro::executor;
      auto out = std::make_shared<std::vector<std::expected<long, Error>>>();
      auto left = std::make_shared<int>(c.commands);
      asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < c.commands; ++i) {
        asio::co_spawn(
            ex,
            [&, out, left]() -> asio::awaitable<void> {
              auto published = co_await client->publish("c", message);
              out->push_back(published);
              if (--*left == 0) all_done.cancel();
            },
            asio::detached);
      }
      co_await all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return *out;
    }());
    int admitted = 0, busy = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i]) {
        ++admitted;
        // The busy ones failed at once: they come first.
        EXPECT_GE(i, static_cast<std::size_t>(c.commands - c.admitted));
      } else {
        ++busy;
        EXPECT_EQ(results[i].error().kind(), ErrorKind::kBusy);
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(busy, c.commands - c.admitted);
    EXPECT_EQ(publishes_run(server), c.admitted);
  }
}

}  // namespace
}  // namespace velmora::redis
