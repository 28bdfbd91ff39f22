#include "platform/async/completion.h"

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
  for (auto& group : groups_) {
    asio::post(group.executor, [jobs = std::move(group.jobs)]() mutable {
      for (auto& job : jobs) job();
    });
  }
}

}  // namespace velmora::async
