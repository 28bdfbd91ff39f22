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
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/redis/error.h"

namespace velmora::redis::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Completions made while a connection handles one read are collected here and handed to
// each caller's executor in one post, rather than one post (and wake-up) per command.
class CompletionBatch {
 public:
  using Work = asio::executor_work_guard<asio::any_io_executor>;

  CompletionBatch() : previous_(current_) { current_ = this; }
  ~CompletionBatch();
  CompletionBatch(const CompletionBatch&) = delete;
  CompletionBatch& operator=(const CompletionBatch&) = delete;

  // The batch open on this thread, if any.
  static CompletionBatch* current() { return current_; }
  void add(Work work, std::move_only_function<void()> job);

 private:
  struct Group {
    Work work;
    std::vector<std::move_only_function<void()>> jobs;
  };
  std::vector<Group> groups_;
  CompletionBatch* previous_;
  static thread_local CompletionBatch* current_;
};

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
    auto job = [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    };
    if constexpr (std::is_same_v<decltype(work_), CompletionBatch::Work>) {
      if (auto* batch = CompletionBatch::current()) {
        batch->add(std::move(work_), std::move(job));
        return;
      }
    }
    asio::post(work_.get_executor(), std::move(job));
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// start(pending) runs in the initiating thread and must hand `pending` to the strand.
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
        start(PendingPtr<T>(std::move(op)));
      },
      asio::use_awaitable, std::move(strand), std::move(start));
}

}  // namespace velmora::redis::detail
