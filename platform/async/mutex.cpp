/*
 * Passes one lock along a first-come queue. Whichever of leave() and unlock() removes a waiter
 * under state_ also completes it. Completion comes after state_ is released, since a Guard
 * destroyed there would call unlock() and take state_ again.
 */
#include "platform/async/mutex.h"

#include <algorithm>

namespace velmora::async {

asio::awaitable<Mutex::Result> Mutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto start = [this](CompletionPtr<Result> done) { enqueue(std::move(done)); };
  auto cancel = [this](const CompletionPtr<Result>& done) { leave(done); };
  co_return co_await wait_for<Result>(std::move(start), std::move(cancel));
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void Mutex::enqueue(CompletionPtr<Result> done) {
  {
    std::lock_guard lock(state_);
    // Checked again because the holder may have unlocked after try_lock() failed in lock();
    // queueing then could wait forever.
    if (locked_) {
      waiters_.push_back(std::move(done));
      return;
    }
    locked_ = true;
  }
  done->complete(Guard(this));
}

void Mutex::leave(const CompletionPtr<Result>& done) {
  {
    std::lock_guard lock(state_);
    auto it = std::find(waiters_.begin(), waiters_.end(), done);
    if (it == waiters_.end()) return;  // handed the mutex already
    waiters_.erase(it);
  }
  done->complete(std::unexpected(Error::kCanceled));
}

void Mutex::unlock() {
  CompletionPtr<Result> next;
  {
    std::lock_guard lock(state_);
    // Clearing locked_ only when the queue is empty lets try_lock() test the flag alone.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Still locked: ownership passes straight to the oldest waiter.
  next->complete(Guard(this));
}

}  // namespace velmora::async
