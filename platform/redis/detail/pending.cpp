/*
 * Groups finished callbacks by executor while a batch is open; destroying the batch posts one job
 * per group, which runs its callbacks in the order added.
 */
#include "platform/redis/detail/pending.h"

namespace velmora::redis::detail {

thread_local CompletionBatch* CompletionBatch::current_ = nullptr;

void CompletionBatch::add(Work work, std::move_only_function<void()> job) {
  for (auto& group : groups_) {
    if (group.work.get_executor() == work.get_executor()) {
      group.jobs.push_back(std::move(job));
      return;
    }
  }
  groups_.push_back(Group{std::move(work), {}});
  groups_.back().jobs.push_back(std::move(job));
}

CompletionBatch::~CompletionBatch() {
  // Reinstates the enclosing batch, so nested batches must close in reverse order.
  current_ = previous_;
  for (auto& group : groups_) {
    asio::post(group.work.get_executor(), [jobs = std::move(group.jobs)]() mutable {
      for (auto& job : jobs) job();
    });
  }
}

}  // namespace velmora::redis::detail
