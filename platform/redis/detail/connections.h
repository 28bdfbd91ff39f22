#pragma once
// Which connection a caller's commands go to. Callers on the execution context of the
// client's first connection use it; callers on any other context use a connection of their
// own context, made on that context's first command. A handover between loops costs two
// thread wake-ups, more than a command's own work, so each loop talks to Redis itself.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "platform/async/per_context.h"
#include "platform/redis/detail/client_impl.h"

namespace velmora::redis::detail {

// A connection lives on the loop itself rather than on whatever strand the caller runs on.
asio::any_io_executor home_of(const asio::any_io_executor& executor);

class Connections {
 public:
  explicit Connections(std::shared_ptr<ClientImpl> first, const asio::any_io_executor& executor)
      : by_context_(executor, std::move(first)) {}
  // Shuts every connection down on its own strand; what is waiting fails with `closed`.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  const ClientImpl& first() const { return *by_context_.first(); }

  // The connection for callers running on `executor` (see async::PerContext).
  std::shared_ptr<ClientImpl> for_executor(const asio::any_io_executor& executor);

 private:
  async::PerContext<ClientImpl> by_context_;
};

}  // namespace velmora::redis::detail
