// The periodic timer on a clock the test moves by hand, with the loop stepped by hand:
// whether a tick is ready is decided by the schedule alone, never by how long a test takes.
#include <gtest/gtest.h>

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/async/interval.h"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  static inline time_point current{1000h};
  static time_point now() noexcept { return current; }
};

// The loop's reactor is told every timer is due now, so each step checks the timers against
// the manual clock instead of sleeping for real time.
struct ManualWaitTraits {
  static ManualClock::duration to_wait_duration(const ManualClock::duration&) { return {}; }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point&) { return {}; }
};

using ManualInterval = BasicInterval<asio::basic_waitable_timer<ManualClock, ManualWaitTraits>>;
constexpr auto kPeriod = 100ms;

// Ticks taken by a coroutine that ticks for ever.
struct Ticker {
  explicit Ticker(asio::io_context& io) : interval(io.get_executor(), kPeriod) {
    asio::co_spawn(io, run(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }
  asio::awaitable<void> run() {
    for (;;) {
      auto due = co_await interval.tick();
      if (!due) {
        canceled = true;
        co_return;
      }
      ticks.push_back(*due - start);
    }
  }
  ManualClock::time_point start = ManualClock::now();
  ManualInterval interval;
  asio::cancellation_signal cancel;
  std::vector<ManualClock::duration> ticks;  // due times, from the start
  bool canceled = false;
};

TEST(Interval, TicksFallDueOnAFixedScheduleAndOverdueOnesComeBackToBack) {
  struct Case {
    const char* name;
    std::vector<ManualClock::duration> advances;  // clock moves, the loop stepped after each
    std::vector<ManualClock::duration> ticks;     // due times of the ticks taken by then
  };
  const Case cases[] = {
      {"the first tick at once", {}, {0ms}},
      {"nothing before the period", {99ms}, {0ms}},
      {"the second after one period", {100ms}, {0ms, 100ms}},
      {"three overdue ticks back to back", {350ms}, {0ms, 100ms, 200ms, 300ms}},
      {"late steps keep the schedule", {150ms, 100ms, 10ms}, {0ms, 100ms, 200ms}},
      {"after a burst the schedule goes on", {350ms, 50ms}, {0ms, 100ms, 200ms, 300ms, 400ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    {
      Ticker ticker(io);
      io.poll();
      for (auto advance : c.advances) {
        ManualClock::current += advance;
        io.poll();
      }
      EXPECT_EQ(ticker.ticks, c.ticks);
      ticker.cancel.emit(asio::cancellation_type::terminal);
      io.poll();
      EXPECT_TRUE(ticker.canceled);
    }
  }
}

TEST(Interval, ACancelledTickLeavesTheScheduleAndResetMovesIt) {
  struct Case {
    const char* name;
    bool reset;
    ManualClock::duration next_due;  // from the start
  };
  const Case cases[] = {{"cancelled", false, 100ms}, {"reset 30ms in", true, 130ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto start = ManualClock::now();
    ManualInterval interval(io.get_executor(), kPeriod);
    asio::cancellation_signal cancel;
    std::vector<ManualInterval::Result> results;
    auto tick_twice = [&]() -> asio::awaitable<void> {
      results.push_back(co_await interval.tick());
      results.push_back(co_await interval.tick());
    };
    asio::co_spawn(io, tick_twice(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    ManualClock::current += 30ms;
    io.poll();
    ASSERT_EQ(results.size(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], std::unexpected(Error::kCanceled));
    if (c.reset) interval.reset();
    EXPECT_EQ(interval.next_due() - start, c.next_due);
  }
}

}  // namespace
}  // namespace velmora::async
