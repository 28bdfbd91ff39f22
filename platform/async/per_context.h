#pragma once
// One object per execution context (per event loop) behind a single shared handle: the first
// made up front on the handle's own context, the others made on their context's first use.
// A backend client keeps one connection per calling loop this way, so a loop's calls never
// wait on another thread. The common lookup (a loop asking again) takes no lock: each thread
// remembers, weakly and for a bounded number of handles, what it was given.

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::async {

inline asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

template <class T>
class PerContext {
 public:
  PerContext(const asio::any_io_executor& first_executor, std::shared_ptr<T> first)
      : id_(next_id_.fetch_add(1, std::memory_order_relaxed)),
        first_context_(context_of(first_executor)),
        first_(std::move(first)) {}
  PerContext(const PerContext&) = delete;
  PerContext& operator=(const PerContext&) = delete;

  const std::shared_ptr<T>& first() const { return first_; }

  // The object for callers on `executor`; `make(executor)` makes it, under the lock, on the
  // context's first use.
  template <class Make>
  std::shared_ptr<T> get(const asio::any_io_executor& executor, Make&& make) {
    auto* context = context_of(executor);
    if (context == first_context_) return first_;
    auto& cache = remembered_;
    for (const auto& r : cache) {
      if (r.owner != id_ || r.context != context) continue;
      // Registered objects live as long as this handle, so a live entry is current.
      if (auto live = r.object.lock()) return live;
      break;
    }
    auto object = registered(executor, context, make);
    std::erase_if(cache, [&](const Remembered& r) {
      return r.object.expired() || (r.owner == id_ && r.context == context);
    });
    if (cache.size() >= kRememberedLimit) cache.erase(cache.begin());
    cache.push_back({id_, context, object});
    return object;
  }

  // Every object, the first included (for shutting them down).
  template <class F>
  void for_each(F&& f) {
    f(first_);
    std::lock_guard lock(mutex_);
    for (auto& [context, object] : by_context_) f(object);
  }

 private:
  struct Remembered {
    std::uint64_t owner;
    asio::execution_context* context;
    std::weak_ptr<T> object;
  };
  static constexpr std::size_t kRememberedLimit = 16;

  template <class Make>
  std::shared_ptr<T> registered(const asio::any_io_executor& executor,
                                asio::execution_context* context, Make& make) {
    std::lock_guard lock(mutex_);
    for (const auto& [c, object] : by_context_) {
      if (c == context) return object;
    }
    std::shared_ptr<T> object = make(executor);
    by_context_.emplace_back(context, object);
    return object;
  }

  static inline std::atomic<std::uint64_t> next_id_{1};  // never reused, unlike addresses
  static inline thread_local std::vector<Remembered> remembered_;

  const std::uint64_t id_;
  asio::execution_context* const first_context_;
  const std::shared_ptr<T> first_;
  std::mutex mutex_;
  std::vector<std::pair<asio::execution_context*, std::shared_ptr<T>>> by_context_;
};

}  // namespace velmora::async
