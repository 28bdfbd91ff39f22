#pragma once
// A wake-up signal for one coroutine at a time on a single-threaded loop. The waiter checks
// its condition, then waits; notify() wakes it. Cancelling the waiting coroutine (through its
// cancellation slot) makes wait() throw operation_aborted, so a cancelled call stops there.
//
// Waiting parks the coroutine's handler here rather than on a timer: arming and cancelling a
// timer costs system calls on every wait, and calls wait for their request body often.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

namespace velmora::grpc {

class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : executor_(executor) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes the waiting coroutine, if any (its resumption is posted, never run inline).
  void notify() { complete({}); }

  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          waiter_ = std::make_unique<Waiter<decltype(handler)>>(std::move(handler), executor_);
          if (slot.is_connected()) {
            waiter_->slot = slot;
            slot.assign(
                [this](asio::cancellation_type) { complete(asio::error::operation_aborted); });
          }
        },
        asio::use_awaitable);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(std::error_code ec) = 0;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  struct Waiter final : WaiterBase {
    Waiter(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)), executor(asio::get_associated_executor(handler, fallback)) {}
    void complete(std::error_code ec) override {
      asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::associated_executor_t<Handler, asio::any_io_executor> executor;
  };

  void complete(std::error_code ec) {
    if (!waiter_) return;
    auto waiter = std::move(waiter_);
    if (waiter->slot.is_connected()) waiter->slot.clear();
    waiter->complete(ec);
  }

  asio::any_io_executor executor_;
  std::unique_ptr<WaiterBase> waiter_;
};

}  // namespace velmora::grpc
