#pragma once
// Awaiting work that runs on a channel's strand from a coroutine on any executor: the work
// starts on the strand, its result comes back on the caller's executor, and the caller's
// cancellation is handed to the strand rather than run on the caller's thread.

#include <asio.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace velmora::grpc::detail {

using Strand = asio::strand<asio::any_io_executor>;

template <class T>
struct StrandWait {
  Strand strand;
  std::function<void(std::function<void(T)>)> start;
  std::function<void()> on_cancel;
  // How `start` gets to the strand; a plain post when empty.
  std::function<void(std::function<void()>)> post;

  template <class Handler>
  struct Op {
    Op(Handler h, asio::any_io_executor w, asio::cancellation_slot s)
        : handler(std::move(h)), work(std::move(w)), slot(s) {}
    Handler handler;
    asio::any_io_executor work;  // keeps the caller's context running until completion
    asio::cancellation_slot slot;
    bool completed = false;  // touched on the strand only
  };

  struct CancelProxy {
    Strand strand;
    std::function<void()> on_cancel;
    void operator()(asio::cancellation_type) const { asio::post(strand, on_cancel); }
  };

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<Op<Handler>>(std::move(handler), std::move(work), slot);
    if (on_cancel && slot.is_connected()) slot.template emplace<CancelProxy>(strand, on_cancel);
    std::function<void(T)> done = [op](T value) {
      if (op->completed) return;
      op->completed = true;
      auto executor = op->work;
      asio::post(executor, [op, value = std::move(value)]() mutable {
        if (op->slot.is_connected()) op->slot.clear();
        auto handler = std::move(op->handler);
        op->work = asio::any_io_executor();
        std::move(handler)(std::move(value));
      });
    };
    std::function<void()> task = [start = std::move(start), done = std::move(done)]() {
      start(done);
    };
    if (post) {
      post(std::move(task));
    } else {
      asio::post(strand, std::move(task));
    }
  }
};

// `start(done)` runs on the strand and calls `done(value)` once, on the strand.
// `on_cancel` runs on the strand when the caller's cancellation slot fires. `post`, when
// given, takes `start` to the strand in place of a plain post.
template <class T>
asio::awaitable<T> strand_wait(Strand strand, std::function<void(std::function<void(T)>)> start,
                               std::function<void()> on_cancel = {},
                               std::function<void(std::function<void()>)> post = {}) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      StrandWait<T>{std::move(strand), std::move(start), std::move(on_cancel), std::move(post)},
      asio::use_awaitable);
}

}  // namespace velmora::grpc::detail
