#include "platform/async/turn.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <utility>

namespace velmora::async {

thread_local TurnScope* TurnScope::current_ = nullptr;

TurnScope::TurnScope() : outermost_(current_ == nullptr) {
  if (outermost_) current_ = this;
}

TurnScope::~TurnScope() {
  if (!outermost_) return;
  // Work may ask for more work; all of it runs before the turn ends. Scopes opened by that
  // work nest in this one. Like an exception escaping a loop's handler, one escaping this
  // work ends the process.
  for (size_t i = 0; i < jobs_.size(); ++i) {
    auto job = std::move(jobs_[i]);
    job();
  }
  current_ = nullptr;
}

void at_end_of_turn(const asio::any_io_executor& executor, std::move_only_function<void()> job) {
  if (auto* turn = TurnScope::current()) {
    turn->add(
        [executor, job = std::move(job)]() mutable { asio::dispatch(executor, std::move(job)); });
    return;
  }
  asio::post(executor, std::move(job));
}

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(),
                                                     asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* tracked = executor.target<Tracked>()) return &tracked->context();
  return nullptr;
}

bool runs_here(const asio::any_io_executor& executor) {
  auto* context = io_context_of(executor);
  return context != nullptr && context->get_executor().running_in_this_thread();
}

}  // namespace velmora::async
