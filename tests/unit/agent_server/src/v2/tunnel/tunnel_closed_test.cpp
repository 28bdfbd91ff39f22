/*
 * Exercises the tunnel's shared closed flag with coroutines on one thread's event loop, covering
 * waits begun before the close, after it, and in a race with a timer. run() drives a test body and
 * fails the test if the body does not finish. Inside a body, waiters are spawned as separate
 * coroutines, and short sleeps give them turns on the loop before their count is read.
 */
#include "agent_server/src/v2/tunnel/tunnel_closed.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace velmora_agent_server::v2::tunnel {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `body` on a fresh loop until it has finished (or 5 s have passed).
template <class Body>
void run(Body body) {
  asio::io_context loop;
  // Stays false when the body throws as well as when it hangs, since detached drops the exception.
  bool finished = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await body(loop.get_executor());
        finished = true;
      },
      asio::detached);
  // Returns early once the loop has no work left, so the full five seconds pass only when
  // something is stuck.
  loop.run_for(5s);
  EXPECT_TRUE(finished);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TunnelClosedTest, WaitersBeforeAndAfterTheCloseAreWoken) {
  run([](asio::any_io_executor loop) -> asio::awaitable<void> {
    auto closed = TunnelClosed::create(loop);
    EXPECT_FALSE(co_await closed->is_set());
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          loop,
          [closed, &woken]() -> asio::awaitable<void> {
            co_await closed->wait();
            ++woken;
          },
          asio::detached);
    }
    co_await sleep_for(20ms);
    EXPECT_EQ(woken, 0);
    co_await closed->set();
    co_await sleep_for(20ms);
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(co_await closed->is_set());
    co_await closed->wait();   // already set: at once
    co_await closed->set("");  // setting again changes nothing
    EXPECT_TRUE(co_await closed->is_set());
  });
}

// A wait that loses a race is cancelled alone; the flag stays as it was and a later wait
// still sees the close.
TEST(TunnelClosedTest, LosingARaceLeavesTheFlagAndLaterWaitsWork) {
  run([](asio::any_io_executor loop) -> asio::awaitable<void> {
    auto closed = TunnelClosed::create(loop);
    auto waiting = closed->wait();
    auto sleeping = sleep_for(10ms);
    // The result is a variant whose index names the winner: 0 for the flag, 1 for the timer.
    auto race = std::move(waiting) || std::move(sleeping);
    auto winner = co_await std::move(race);
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_FALSE(co_await closed->is_set());

    // Spawned apart because this coroutine is about to suspend in the race. The 2 s timer is
    // shorter than run()'s 5 s limit, so a missed close shows as index 1 instead of a hang.
    asio::co_spawn(
        loop, [closed]() -> asio::awaitable<void> { co_await closed->set(); }, asio::detached);
    auto waiting_again = closed->wait();
    auto long_sleep = sleep_for(2000ms);
    auto second = std::move(waiting_again) || std::move(long_sleep);
    auto result = co_await std::move(second);
    EXPECT_EQ(result.index(), 0u);
  });
}

}  // namespace
}  // namespace velmora_agent_server::v2::tunnel
