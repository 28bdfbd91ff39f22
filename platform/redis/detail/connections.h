#pragma once
// Which connection a caller's commands go to. Callers on the execution context of the
// client's first connection use it; callers on any other context use a connection of their
// own context, made on that context's first command. A handover between loops costs two
// thread wake-ups, more than a command's own work, so each loop talks to Redis itself.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/redis/detail/client_impl.h"

namespace velmora::redis::detail {

class Connections {
 public:
  explicit Connections(std::shared_ptr<ClientImpl> first, const asio::any_io_executor& executor);
  // Shuts every connection down on its own strand; what is waiting fails with `closed`.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  const ClientImpl& first() const { return *first_; }

  // The connection for callers running on `executor`. The common case (a loop asking again)
  // takes no lock: each thread remembers the connections it was given.
  std::shared_ptr<ClientImpl> for_executor(const asio::any_io_executor& executor);

 private:
  std::shared_ptr<ClientImpl> remembered(const asio::any_io_executor& executor,
                                         asio::execution_context* context);
  std::shared_ptr<ClientImpl> registered(const asio::any_io_executor& executor,
                                         asio::execution_context* context);

  const std::uint64_t id_;  // never reused, unlike addresses: names this client in caches
  const std::shared_ptr<ClientImpl> first_;
  asio::execution_context* const first_context_;

  std::mutex mutex_;
  std::vector<std::pair<asio::execution_context*, std::shared_ptr<ClientImpl>>> by_context_;
};

}  // namespace velmora::redis::detail
