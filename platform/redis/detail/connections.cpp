#include "platform/redis/detail/connections.h"

#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>

namespace velmora::redis::detail {

asio::any_io_executor home_of(const asio::any_io_executor& executor) {
  using Loop = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<Loop>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* loop = executor.target<Loop>()) return *loop;
  // Like a socket, a connection must not keep its loop running.
  return asio::prefer(executor, asio::execution::outstanding_work.untracked);
}

Connections::~Connections() {
  by_context_.for_each([](const std::shared_ptr<ClientImpl>& impl) {
    asio::post(impl->strand(), [impl] { impl->shutdown(); });
  });
}

std::shared_ptr<ClientImpl> Connections::for_executor(const asio::any_io_executor& executor) {
  const auto& first = by_context_.first();
  return by_context_.get(executor, [&first](const asio::any_io_executor& caller) {
    // Not make_shared: a thread's weak reference must not keep the read buffer allocated.
    return std::shared_ptr<ClientImpl>(
        new ClientImpl(home_of(caller), first->config(), first->options()));
  });
}

}  // namespace velmora::redis::detail
