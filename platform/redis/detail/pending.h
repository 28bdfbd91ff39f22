// One-shot completions handed from a coroutine to the strand that owns a connection.
//
// `start_on<T>(strand, fn)` suspends the awaiting coroutine, runs fn(pending) on the strand
// and resumes the coroutine (on its own executor) with whatever the strand passes to
// pending->complete(). The first completion wins; later ones are ignored. When the awaiting
// coroutine is cancelled (through its cancellation slot) it is resumed with a `canceled`
// error at once, while the owner may keep the entry (a command already on the wire must
// still have its reply read) and simply finds it done later.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <utility>

#include "platform/redis/error.h"

namespace velmora::redis::detail {

using Strand = asio::strand<asio::any_io_executor>;

template <class T>
class Pending {
 public:
  virtual ~Pending() = default;
  // Only on the owner's strand.
  virtual void complete(std::expected<T, Error> result) = 0;
  bool done() const { return done_; }

 protected:
  bool done_ = false;
};

template <class T>
using PendingPtr = std::shared_ptr<Pending<T>>;

template <class T, class Handler>
class PendingOp final : public Pending<T> {
 public:
  explicit PendingOp(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(handler_)) {}

  Handler& handler() { return handler_; }

  void complete(std::expected<T, Error> result) override {
    if (this->done_) return;
    this->done_ = true;
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

template <class T, class Start>
asio::awaitable<std::expected<T, Error>> start_on(Strand strand, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::expected<T, Error>)>(
      [](auto handler, Strand strand, Start start) {
        using Op = PendingOp<T, decltype(handler)>;
        auto op = std::make_shared<Op>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(op->handler());
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Op>(op), strand](asio::cancellation_type) {
            asio::post(strand, [weak] {
              if (auto op = weak.lock()) {
                op->complete(std::unexpected(Error(ErrorKind::canceled, "")));
              }
            });
          });
        }
        asio::post(strand, [op = PendingPtr<T>(op), start = std::move(start)]() mutable {
          start(std::move(op));
        });
      },
      asio::use_awaitable, std::move(strand), std::move(start));
}

}  // namespace velmora::redis::detail
