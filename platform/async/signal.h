#pragma once
// A wake-up for one coroutine at a time on a single loop: the waiter checks its condition,
// then waits; notify() wakes it (through a post, never inline). A notify with nobody waiting
// is dropped, so the waiter always re-checks its condition after waking.
//
//   while (!ready()) {
//     if (!co_await signal.wait()) co_return;  // Error::kCanceled
//   }
//
// Waiting parks the coroutine here rather than on a timer: arming and cancelling a timer
// costs system calls on every wait, and a call waits for its request body often.

#include <asio/awaitable.hpp>
#include <expected>

#include "platform/async/completion.h"
#include "platform/async/error.h"

namespace velmora::async {

class Signal {
 public:
  using Result = std::expected<void, Error>;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes the waiting coroutine, if any.
  void notify() {
    if (auto waiter = std::move(waiter_)) waiter->complete({});
  }

  // Only one coroutine may wait at a time; its cancellation ends the wait with kCanceled.
  asio::awaitable<Result> wait() {
    auto start = [this](CompletionPtr<Result> done) { waiter_ = std::move(done); };
    auto cancel = [this](const CompletionPtr<Result>& done) {
      if (waiter_ == done) waiter_.reset();
      done->complete(std::unexpected(Error::kCanceled));
    };
    return wait_for<Result>(std::move(start), std::move(cancel));
  }

 private:
  CompletionPtr<Result> waiter_;
};

}  // namespace velmora::async
