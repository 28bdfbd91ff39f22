#pragma once
// The one way a coroutine waits for work done elsewhere: on another loop, on a strand that
// owns a connection, or later on its own loop.
//
//   // On the caller: hand a completion to the owner; name the lambdas first (g++ 12).
//   auto start = [owner](async::CompletionPtr<Reply> done) {
//     asio::post(owner, [done] { done->complete(work()); });
//   };
//   auto cancel = [owner](async::CompletionPtr<Reply> done) {
//     asio::post(owner, [done] { done->complete(Reply::canceled()); });
//   };
//   Reply reply = co_await async::wait_for<Reply>(start, cancel);
//
// `start(done)` runs at once on the caller's thread; it must make sure `done->complete(v)`
// is called once, from any thread. The caller resumes on its own executor, always through a
// post (never inside complete()). When the caller's cancellation slot fires, `cancel(done)`
// runs on the thread that cancelled (usually the caller's); it may complete `done` at once
// with the layer's canceled value or ask the owner to finish early. The first completion
// wins; later ones are ignored, so owner and canceller never need to agree on who is first.
//
// g++ 12 mishandles temporaries in a co_await expression (a lambda, a braced value, or the
// awaited result used in the same expression, as in `if (!co_await x)`): name them in a
// statement of their own first.
//
// A CompletionBatch open on the completing thread gathers the resumptions it sees and posts
// them once per caller executor when it closes: a connection that answers many callers in
// one read wakes each caller's loop once, not once per reply. Callers whose loop is the
// completing thread's own (an io_context run by this thread) resume when the batch closes,
// still outside complete(), inside a TurnScope (turn.h).

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/turn.h"

namespace velmora::async {

// Gathers the resumptions made on this thread while it is open; each caller executor gets
// one post with all of its resumptions when the batch closes. Batches nest.
class CompletionBatch {
 public:
  CompletionBatch() : previous_(current_) { current_ = this; }
  ~CompletionBatch();
  CompletionBatch(const CompletionBatch&) = delete;
  CompletionBatch& operator=(const CompletionBatch&) = delete;

  // The batch open on this thread, if any.
  static CompletionBatch* current() { return current_; }
  // `executor` tracks outstanding work, so its context keeps running until the post.
  void add(asio::any_io_executor executor, std::move_only_function<void()> job);

 private:
  struct Group {
    asio::any_io_executor executor;
    std::vector<std::move_only_function<void()>> jobs;
  };
  std::vector<Group> groups_;
  CompletionBatch* previous_;
  static thread_local CompletionBatch* current_;
};

// The owner's end of one wait.
template <class T>
class Completion {
 public:
  virtual ~Completion() = default;

  // Resumes the waiting caller with `value`, unless the wait was completed already (then
  // `value` is dropped and false is returned). Safe from any thread.
  bool complete(T value) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    deliver(std::move(value));
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 protected:
  virtual void deliver(T value) = 0;

 private:
  std::atomic<bool> done_{false};
};

template <class T>
using CompletionPtr = std::shared_ptr<Completion<T>>;

// The cancel step of a wait that ignores cancellation.
struct IgnoreCancel {
  template <class Ptr>
  void operator()(const Ptr&) const {}
};

namespace detail {

template <class T, class Handler, class Cancel>
class CompletionOp final : public Completion<T> {
 public:
  CompletionOp(Handler handler, Cancel cancel)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_),
                               asio::execution::outstanding_work.tracked)),
        cancel_(std::move(cancel)) {}

  // Hooks the caller's cancellation slot, when it has one.
  static void watch(const std::shared_ptr<CompletionOp>& op) {
    if constexpr (!std::is_same_v<Cancel, IgnoreCancel>) {
      auto slot = asio::get_associated_cancellation_slot(op->handler_);
      if (slot.is_connected()) {
        op->slot_ = slot;
        slot.template emplace<CancelHandler>(std::weak_ptr<CompletionOp>(op));
      }
    }
  }

 private:
  struct CancelHandler {
    std::weak_ptr<CompletionOp> op;
    void operator()(asio::cancellation_type) const {
      auto locked = op.lock();
      if (!locked || locked->done()) return;
      locked->cancel_(CompletionPtr<T>(locked));
    }
  };

  void deliver(T value) override {
    // The slot is cleared on the caller's executor, where it may be emitted.
    auto job = [handler = std::move(handler_), slot = slot_, value = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(value));
    };
    auto executor = std::move(executor_);
    if (auto* batch = CompletionBatch::current()) {
      batch->add(std::move(executor), std::move(job));
    } else {
      asio::post(executor, [job = std::move(job)]() mutable {
        TurnScope turn;
        job();
      });
    }
  }

  Handler handler_;
  asio::any_io_executor executor_;  // the caller's, keeping its context running until resumed
  asio::cancellation_slot slot_;
  Cancel cancel_;
};

}  // namespace detail

// A cancel step that completes the wait with `canceled` on `owner` (a strand), for owners
// that want every completion of their waits made on their own strand.
template <class T, class Executor>
auto complete_on(Executor owner, T canceled) {
  return [owner = std::move(owner), canceled = std::move(canceled)](const CompletionPtr<T>& done) {
    asio::post(owner, [done, canceled] { done->complete(canceled); });
  };
}

// Suspends the calling coroutine until the completion handed to `start` is completed; see
// the top of this file.
template <class T, class Start, class Cancel = IgnoreCancel>
asio::awaitable<T> wait_for(Start start, Cancel cancel = {}) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [](auto handler, Start start, Cancel cancel) {
        using Op = detail::CompletionOp<T, decltype(handler), Cancel>;
        auto op = std::make_shared<Op>(std::move(handler), std::move(cancel));
        Op::watch(op);
        start(CompletionPtr<T>(std::move(op)));
      },
      asio::use_awaitable, std::move(start), std::move(cancel));
}

}  // namespace velmora::async
