#include "platform/async/completion.h"

#include "platform/async/turn.h"

namespace velmora::async {

thread_local CompletionBatch* CompletionBatch::current_ = nullptr;

void CompletionBatch::add(asio::any_io_executor executor, std::move_only_function<void()> job) {
  for (auto& group : groups_) {
    if (group.executor == executor) {
      group.jobs.push_back(std::move(job));
      return;
    }
  }
  groups_.push_back(Group{std::move(executor), {}});
  groups_.back().jobs.push_back(std::move(job));
}

CompletionBatch::~CompletionBatch() {
  current_ = previous_;
  if (groups_.empty()) return;
  // The callers waiting on this loop resume now, at the end of the handler that completed
  // them: a post would cost the loop another round through the reactor. Their requests
  // leave together when the turn ends.
  TurnScope turn;
  for (auto& group : groups_) {
    if (runs_here(group.executor)) {
      for (auto& job : group.jobs) job();
      continue;
    }
    asio::post(group.executor, [jobs = std::move(group.jobs)]() mutable {
      TurnScope turn;
      for (auto& job : jobs) job();
    });
  }
}

}  // namespace velmora::async
