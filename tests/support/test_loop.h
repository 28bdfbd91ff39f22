#pragma once
// An io_context run by background threads for a test, and blocking helpers around it.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

namespace velmora::testing {

class TestLoop {
 public:
  explicit TestLoop(int threads = 1) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestLoop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }
  // The loop's first thread: with one thread, the thread every task on it runs on.
  std::thread::id thread_id() const { return threads_.front().get_id(); }

  // Starts a coroutine on the loop; the future gives its result.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Runs a coroutine on the loop and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        io_,
        [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          promise.set_value(co_await std::move(task));
        },
        [&promise](std::exception_ptr e) {
          if (e) promise.set_exception(e);
        });
    return future.get();
  }

  // Waits until everything posted to the loop so far has run (one thread).
  void settle() {
    std::promise<void> done;
    asio::post(io_, [&done] { done.set_value(); });
    done.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::testing
