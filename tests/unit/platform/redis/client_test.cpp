/*
 * Drives the Redis client end to end, against a real server or, where the peer has to misbehave, a
 * fake listener. The client's calls are coroutines: loop.run starts one on the test's loop and
 * hands back its result, so a test reads as a plain sequence, and a call that must stay pending
 * while the test goes on is spawned with a future instead. Failures come back as values with a
 * kind and a text, and the tests compare both where the text matters. Effects are cross-checked
 * through server.cli, which does not use the client under test. The client is declared after the
 * loop it runs on, so it is destroyed first.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

// The URL has to be one that parses: the check records a failure but does not stop the function,
// and the result is dereferenced next.
Config config_of(const std::string& url) {
  auto config = parse_url(url);
  EXPECT_TRUE(config.has_value());
  return *config;
}

// Blocks until the connection is made or refused. The client is tied to this loop's executor, so
// the loop has to outlive the client returned.
std::expected<Client, Error> connect(TestLoop& loop, const std::string& url, Options options = {}) {
  return loop.run(Client::connect(loop.executor(), config_of(url), options));
}

TEST(RedisClient, CommandsAgainstARealServer) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value()) << client.error().description();

  ASSERT_TRUE(loop.run(client->set_ex("k1", "v1", 60)));
  // TTL answers in whole seconds, -1 for a key without expiry and -2 for no key. The range 1 to 60
  // rules out both and leaves room for time passing since the SET.
  int ttl = std::stoi(server.cli({"TTL", "k1"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  EXPECT_EQ(server.cli({"GET", "k1"}), "v1");

  auto value = loop.run(client->getdel("k1"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, std::optional<std::string>("v1"));
  EXPECT_EQ(server.cli({"EXISTS", "k1"}), "0");
  // The first call removed the key, so this one succeeds with an empty optional: a missing key is
  // a result, not an error.
  value = loop.run(client->getdel("k1"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, std::nullopt);

  // Values are bytes: NUL, CR LF and bytes that are not UTF-8 survive.
  const std::string binary("a\0b\r\n\xff\xfe", 7);
  ASSERT_TRUE(loop.run(client->set_ex("bin", binary, 5)));
  auto text = loop.run(client->getdel_text("bin"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), ErrorKind::kInvalidValue);
  // Stored again so that the next read does not depend on whether the refused one already removed
  // the key.
  ASSERT_TRUE(loop.run(client->set_ex("bin", binary, 5)));
  EXPECT_EQ(loop.run(client->getdel("bin")).value(), binary);
  // The bytes c3 a9 are one two-byte UTF-8 character, so this value passes the text check that the
  // ff fe above fails.
  ASSERT_TRUE(loop.run(client->set_ex("text", "h\xc3\xa9llo", 5)));
  EXPECT_EQ(loop.run(client->getdel_text("text")).value(), "h\xc3\xa9llo");

  EXPECT_EQ(loop.run(client->publish("nobody-listens", "m")).value(), 0);
}

// A batch larger than the socket's buffer is written in pieces, behind commands queued
// meanwhile, and every reply still reaches its own caller.
TEST(RedisClient, BatchesLargerThanTheSocketBuffer) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value());
  // 8 << 20 is 8,388,608 bytes.
  const std::string big(8 << 20, 'x');
  // The lambda is a temporary, and the coroutine refers to its captures. Both stay valid because
  // run does not return before the coroutine has ended.
  auto results = loop.run([&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // Making the two awaitables sends nothing yet; they start when the && below is awaited. They
    // are moved into it because an awaitable cannot be copied. An error comes back as a value, not
    // an exception, so a failed SET does not cancel the other one.
    auto first = client->set_ex("big", big, 60);
    auto second = client->set_ex("small", "s", 60);
    auto [stored_big, stored_small] = co_await (std::move(first) && std::move(second));
    std::vector<std::string> out;
    out.push_back(stored_big ? "ok" : stored_big.error().description());
    out.push_back(stored_small ? "ok" : stored_small.error().description());
    auto value = co_await client->getdel("big");
    // Two layers are checked: the call succeeded, and the key was there. Reporting the size keeps
    // eight mebibytes out of the message if the comparison fails.
    out.push_back(value && *value ? std::to_string((*value)->size()) : "missing");
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", std::to_string(big.size())}));
  EXPECT_EQ(server.cli({"GET", "small"}), "s");
}

TEST(RedisClient, ServerErrorsAreReportedWithTheirText) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value());
  // GETDEL works on strings, so a list under that key makes the server answer with an error while
  // the connection itself stays healthy.
  server.cli({"LPUSH", "list", "x"});

  auto wrong_type = loop.run(client->getdel("list"));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind(), ErrorKind::kServer);
  EXPECT_EQ(wrong_type.error().description(),
            "Redis error: WRONGTYPE Operation against a key holding the wrong kind of value");

  // The zero goes out as given and the refusal is the server's own text, which shows that the
  // client passes such replies on unchanged.
  auto zero_expiry = loop.run(client->set_ex("k", "v", 0));
  ASSERT_FALSE(zero_expiry.has_value());
  EXPECT_EQ(zero_expiry.error().description(),
            "Redis error: ERR invalid expire time in 'set' command");
  // An error reply leaves the connection usable.
  EXPECT_TRUE(loop.run(client->set_ex("k", "v", 1)));
}

// Many callers on many threads share one client (one connection per thread's loop, pipelined);
// each must get its own replies.
TEST(RedisClient, PipelinedCallersFromManyThreads) {
  // 8 threads with 16 callers make 128 callers; 25 rounds of three commands each come to 9,600
  // commands.
  constexpr int kThreads = 8, kCallersPerThread = 16, kRounds = 25;
  RedisServer server;
  // The loops outlive the client, as they must.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int t = 0; t < kThreads; ++t) loops.push_back(std::make_unique<asio::io_context>());
  TestLoop client_loop(2);
  auto client = connect(client_loop, server.url());
  ASSERT_TRUE(client.has_value());

  // Atomic because callers on different threads count in them at the same time.
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the outer loop changes it while the thread starts. The rest may be
    // captured by reference, since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      asio::io_context& io = *loops[t];
      // The loop's connection keeps a read pending, so the loop is stopped when its callers end.
      auto callers_left = std::make_shared<int>(kCallersPerThread);
      for (int c = 0; c < kCallersPerThread; ++c) {
        // The coroutines first run inside io.run below, when this loop is over, so t, c and the
        // counter are captured by value. co_spawn gets the lambda itself, not its result, and
        // keeps it, captures included, while the coroutine runs.
        asio::co_spawn(
            io,
            [&, t, c, callers_left]() -> asio::awaitable<void> {
              for (int r = 0; r < kRounds; ++r) {
                // Thread, caller and round make each pair unique: k:3:7:24 holds v:3:7:24, so a
                // reply delivered to the wrong caller shows up as a wrong value.
                std::string key = fmt::format("k:{}:{}:{}", t, c, r);
                std::string value = fmt::format("v:{}:{}:{}", t, c, r);
                if (!co_await client->set_ex(key, value, 60)) ++failures;
                auto got = co_await client->getdel(key);
                // An empty optional compares unequal to a string, so a key that is missing here
                // counts as a failure too.
                if (!got || *got != value) ++failures;
                // The key is gone after the first GETDEL. Both an error and a leftover value count
                // as failures.
                auto missing = co_await client->getdel(key);
                if (!missing || missing->has_value()) ++failures;
              }
              ++done;
              // A plain int is enough, because one thread runs this loop and its 16 callers take
              // turns on it. The last one brings the count to 0 and ends io.run.
              if (--*callers_left == 0) io.stop();
            },
            asio::detached);
      }
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  // Checked besides failures, which would also be 0 if callers had never run or had ended early.
  // The expected count is 8 * 16 = 128.
  EXPECT_EQ(done, kThreads * kCallersPerThread);
  EXPECT_EQ(failures, 0);
  // Each round deletes the key it stored, so a key left over means a lost or misdirected command.
  EXPECT_EQ(server.cli({"DBSIZE"}), "0");
}

TEST(RedisClient, SelectsTheDatabaseOfTheUrl) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url() + "/3");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(loop.run(client->set_ex("in-three", "x", 60)));
  EXPECT_EQ(server.cli({"-n", "3", "GET", "in-three"}), "x");
  // Database 0 is the default, where the key would have landed had the path of the URL been
  // ignored.
  EXPECT_EQ(server.cli({"-n", "0", "EXISTS", "in-three"}), "0");

  // The database is selected as part of connecting, so a bad number fails the connect itself and
  // not the first command.
  auto out_of_range = connect(loop, server.url() + "/99");
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().description(),
            "Redis error: SELECT 99 failed: ERR DB index is out of range");
}

TEST(RedisClient, AuthenticatesWithThePasswordOfTheUrl) {
  // The password holds characters that must be percent-encoded in a URL.
  RedisServer server(
      {"--requirepass", "s3cr:t@x", "--user", "alice", "on", ">alicepw", "~*", "&*", "+@all"});
  TestLoop loop;
  const std::string base = "127.0.0.1:" + std::to_string(server.port());

  // %3A stands for the colon and %40 for the at sign, so the password decodes to s3cr:t@x. Left
  // bare, both characters would read as separators of the URL.
  auto with_password = connect(loop, "redis://:s3cr%3At%40x@" + base);
  ASSERT_TRUE(with_password.has_value()) << with_password.error().description();
  EXPECT_TRUE(loop.run(with_password->set_ex("k", "v", 60)));

  auto as_alice = connect(loop, "redis://alice:alicepw@" + base + "/2");
  ASSERT_TRUE(as_alice.has_value()) << as_alice.error().description();
  EXPECT_TRUE(loop.run(as_alice->set_ex("k", "v", 60)));

  struct Refused {
    std::string url;
    ErrorKind kind;
    std::string description;
  };
  const Refused refused[] = {
      {"redis://:wrongpassword@" + base, ErrorKind::kAuth,
       "Redis authentication error: WRONGPASS invalid username-password pair or user is "
       "disabled."},
      {"redis://alice:wrongpassword@" + base, ErrorKind::kAuth,
       "Redis authentication error: WRONGPASS invalid username-password pair or user is "
       "disabled."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.url);
    auto client = connect(loop, r.url);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), r.kind);
    EXPECT_EQ(client.error().description(), r.description);
    // The password must not leak into the error text. This is checked apart from the exact text so
    // that it still holds if the wording above is changed.
    EXPECT_EQ(client.error().description().find("wrongpassword"), std::string::npos);
  }

  // Without a password the connection is made, and commands are refused by the server.
  auto anonymous = connect(loop, "redis://" + base);
  ASSERT_TRUE(anonymous.has_value());
  auto refused_command = loop.run(anonymous->set_ex("k", "v", 60));
  ASSERT_FALSE(refused_command.has_value());
  EXPECT_EQ(refused_command.error().description(), "Redis error: NOAUTH Authentication required.");
}

TEST(RedisClient, ConnectFailures) {
  TestLoop loop;
  // The port has to have no listener, so that the system refuses the connection at once.
  auto refused = connect(loop, "redis://127.0.0.1:" + std::to_string(testing::free_port()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIo);
  EXPECT_NE(refused.error().description().find("Connection refused"), std::string::npos)
      << refused.error().description();

  // A server that accepts but never answers AUTH: the connect timeout ends the wait.
  FakeServer silent(FakeServer::Mode::silent);
  Options options;
  options.connect_timeout = 200ms;
  // The password matters here: it gives the client an AUTH reply to wait for. Without one,
  // connecting to a silent server succeeds, as MisbehavingServers relies on.
  auto timed_out = connect(loop, "redis://:pw@127.0.0.1:" + std::to_string(silent.port()), options);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timed_out.error().description(),
            "Redis timeout: connecting to 127.0.0.1:" + std::to_string(silent.port()) +
                " took longer than 200 ms");
}

// A killed server fails the next command cleanly (one reconnection attempt, refused);
// once it is back, the next command reconnects, authenticating and selecting again.
TEST(RedisClient, ServerKilledAndRestarted) {
  // A password and a database other than 0 make the restart meaningful: a reconnection that
  // skipped either step would be refused or would write to the wrong database.
  RedisServer server({"--requirepass", "pw"});
  TestLoop loop;
  auto client = connect(loop, "redis://:pw@127.0.0.1:" + std::to_string(server.port()) + "/5");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(loop.run(client->set_ex("before", "1", 60)));

  server.kill();
  // The first round finds a connection that has broken; the second starts after a refused
  // reconnection. Both must fail in the same way.
  for (int i = 0; i < 2; ++i) {
    auto failed = loop.run(client->set_ex("during", "1", 60));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::kIo) << failed.error().description();
  }

  server.start();
  ASSERT_TRUE(loop.run(client->set_ex("after", "2", 60)));
  EXPECT_EQ(server.cli({"-a", "pw", "--no-auth-warning", "-n", "5", "GET", "after"}), "2");
  EXPECT_EQ(loop.run(client->getdel("after")).value(), "2");
}

// Commands in flight when the connection breaks fail instead of waiting forever.
TEST(RedisClient, CommandsInFlightFailWhenTheServerDies) {
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value());
  // Holds write commands for ten seconds. GETDEL counts as one because it deletes, so it stays
  // unanswered far longer than the test needs.
  server.cli({"CLIENT", "PAUSE", "10000", "WRITE"});

  // Spawned with a future because loop.run would block here, and this thread still has to kill the
  // server.
  auto pending = asio::co_spawn(loop.executor(), client->getdel("k"), asio::use_future);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // held by the pause
  server.kill();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(result.error().description(),
            "Redis connection error: connection lost: connection closed by the server");
}

TEST(RedisClient, MisbehavingServers) {
  struct Case {
    FakeServer::Mode mode;
    ErrorKind kind;
    std::string description;
  };
  // The fake's URL is used without a password or database added, so connecting succeeds in these
  // cases and the command is the first to meet the fault.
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
    auto first = loop.run(client->getdel("k"));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), c.kind);
    EXPECT_EQ(first.error().description(), c.description);
    // The next command reconnects (a second accepted connection) and fails the same way.
    auto second = loop.run(client->publish("c", "m"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), c.kind);
    // One connection from connect and one from the second command. A higher count would mean that
    // a failed command had been retried on a new connection.
    EXPECT_EQ(fake.accepted(), 2);
  }
}

// A caller that stops waiting gets `canceled` at once; the command's reply is still read
// in its turn, so later callers get their own replies.
TEST(RedisClient, CancelledWaitKeepsRepliesInOrder) {
  using namespace asio::experimental::awaitable_operators;
  RedisServer server;
  TestLoop loop;
  auto client = connect(loop, server.url());
  ASSERT_TRUE(client.has_value());
  // The SET is held for 1000 ms and the timer fires after 100 ms, so the timer wins the race.
  server.cli({"CLIENT", "PAUSE", "1000", "WRITE"});

  auto raced = loop.run([&]() -> asio::awaitable<std::expected<void, Error>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The || takes the first side to finish and cancels the other. Index 0 means the SET ended
    // first, index 1 the timer.
    auto outcome = co_await (client->set_ex("k", "written-after-pause", 60) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    // This error is made by the test to mark that the timer won; it is not the client's result.
    co_return std::unexpected(Error(ErrorKind::kCanceled, "timer won"));
  }());
  ASSERT_FALSE(raced.has_value());
  EXPECT_EQ(raced.error().kind(), ErrorKind::kCanceled);

  // Queued behind the paused SET: it must see the SET's value, not the SET's reply.
  auto value = loop.run(client->getdel("k"));
  ASSERT_TRUE(value.has_value()) << value.error().description();
  EXPECT_EQ(*value, "written-after-pause");
}

}  // namespace
}  // namespace velmora::redis
