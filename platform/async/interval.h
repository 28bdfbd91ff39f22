#pragma once
// A periodic timer on a fixed schedule: the first tick is due at once, tick n is due at
// start + n * period, and ticks that fell due while nobody waited come back to back, one
// per tick(), until the schedule is caught up (no tick is skipped or delayed).
//
//   async::Interval keepalive(executor, 10s);
//   for (;;) {
//     auto due = co_await keepalive.tick();  // named first: g++ 12, see completion.h
//     if (!due) co_return;                    // Error::kCanceled
//     send_keepalive();
//   }
//
// tick() returns the time the tick was due. One tick() at a time; cancelling it ends the
// wait with kCanceled and leaves the schedule as it was. BasicInterval takes the timer type
// so tests can drive it with a clock of their own.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>

#include "platform/async/error.h"

namespace velmora::async {

template <class Timer>
class BasicInterval {
 public:
  using Clock = typename Timer::clock_type;
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;
  using Result = std::expected<TimePoint, Error>;

  BasicInterval(const asio::any_io_executor& executor, Duration period)
      : timer_(executor), period_(period), next_(Clock::now()) {}

  asio::awaitable<Result> tick() {
    if (Clock::now() < next_) {
      timer_.expires_at(next_);
      auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(Error::kCanceled);
    }
    TimePoint due = next_;
    next_ += period_;
    co_return due;
  }

  // Ends a pending tick() with kCanceled (the schedule stays as it was).
  void cancel() { timer_.cancel(); }
  // The next tick falls due one period from now.
  void reset() { next_ = Clock::now() + period_; }
  TimePoint next_due() const { return next_; }
  Duration period() const { return period_; }

 private:
  Timer timer_;
  Duration period_;
  TimePoint next_;
};

using Interval = BasicInterval<asio::steady_timer>;

}  // namespace velmora::async
