#pragma once
// A wake-up signal for one coroutine at a time on a single-threaded loop. The waiter checks
// its condition, then waits; notify() wakes it. Cancelling the waiting coroutine (through its
// cancellation slot) makes wait() throw operation_aborted, so a cancelled call stops there.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::grpc {

class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  asio::awaitable<void> wait() {
    asio::error_code ec;
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace velmora::grpc
