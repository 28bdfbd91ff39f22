#pragma once
// An asynchronous mutex: a coroutine waits for it without blocking its thread.
//
//   auto guard = co_await mutex.lock();
//   if (!guard) co_return;  // Error::kCanceled
//   ...                     // held until `guard` is destroyed (or guard->unlock())
//
// Fair: waiters get the mutex in the order they asked, and unlocking hands it straight to
// the oldest waiter, so nobody can barge in between. Cancellation-safe: a cancelled lock()
// either leaves the line with kCanceled or, if it was handed the mutex first, resumes
// holding it (its guard releases it as usual); the mutex is never lost. Lockers may run on
// any loop or thread. The mutex must outlive every guard and every waiting lock().

#include <asio/awaitable.hpp>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/completion.h"
#include "platform/async/error.h"

namespace velmora::async {

class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases the mutex early; later calls do nothing.
    void unlock() {
      if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) : mutex_(mutex) {}
    Mutex* mutex_;
  };
  using Result = std::expected<Guard, Error>;

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Result> lock();
  // The mutex if it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  void enqueue(CompletionPtr<Result> done);
  void leave(const CompletionPtr<Result>& done);
  void unlock();

  std::mutex state_;
  bool locked_ = false;
  std::deque<CompletionPtr<Result>> waiters_;
};

}  // namespace velmora::async
