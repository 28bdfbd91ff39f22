#include "platform/redis/detail/connections.h"

#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>

namespace velmora::redis::detail {
namespace {

std::atomic<std::uint64_t> next_id{1};

asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// A thread's memory of the connections it was given. Weak, so that a dropped client's
// connections close at once; bounded, so that a thread outliving many clients stays small.
struct Remembered {
  std::uint64_t client;
  asio::execution_context* context;
  std::weak_ptr<ClientImpl> connection;
};
constexpr std::size_t kRememberedLimit = 16;
thread_local std::vector<Remembered> remembered_here;

// A connection lives on the loop itself rather than on whatever strand the caller runs on.
asio::any_io_executor home_of(const asio::any_io_executor& executor) {
  using Loop = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<Loop>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* loop = executor.target<Loop>()) return *loop;
  // Like a socket, a connection must not keep its loop running.
  return asio::prefer(executor, asio::execution::outstanding_work.untracked);
}

}  // namespace

Connections::Connections(std::shared_ptr<ClientImpl> first, const asio::any_io_executor& executor)
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)),
      first_(std::move(first)),
      first_context_(context_of(executor)) {}

Connections::~Connections() {
  auto close = [](const std::shared_ptr<ClientImpl>& impl) {
    asio::post(impl->strand(), [impl] { impl->shutdown(); });
  };
  close(first_);
  for (auto& [context, impl] : by_context_) close(impl);
}

std::shared_ptr<ClientImpl> Connections::for_executor(const asio::any_io_executor& executor) {
  auto* context = context_of(executor);
  if (context == first_context_) return first_;
  return remembered(executor, context);
}

std::shared_ptr<ClientImpl> Connections::remembered(const asio::any_io_executor& executor,
                                                    asio::execution_context* context) {
  auto& cache = remembered_here;
  for (const auto& r : cache) {
    if (r.client != id_ || r.context != context) continue;
    // Registered connections live as long as this client, so the entry is live.
    if (auto live = r.connection.lock()) return live;
    break;
  }
  auto connection = registered(executor, context);
  std::erase_if(cache, [&](const Remembered& r) {
    return r.connection.expired() || (r.client == id_ && r.context == context);
  });
  if (cache.size() >= kRememberedLimit) cache.erase(cache.begin());
  cache.push_back({id_, context, connection});
  return connection;
}

std::shared_ptr<ClientImpl> Connections::registered(const asio::any_io_executor& executor,
                                                    asio::execution_context* context) {
  std::lock_guard lock(mutex_);
  for (const auto& [c, impl] : by_context_) {
    if (c == context) return impl;
  }
  // Not make_shared: a thread's weak reference must not keep the read buffer allocated.
  std::shared_ptr<ClientImpl> impl(
      new ClientImpl(home_of(executor), first_->config(), first_->options()));
  by_context_.emplace_back(context, impl);
  return impl;
}

}  // namespace velmora::redis::detail
