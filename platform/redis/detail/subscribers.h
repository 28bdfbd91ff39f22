#pragma once
// Each loop's shared subscriber connection. A loop's slot holds its current connection, made
// on the loop's first subscription; subscriptions racing that first one join the same
// attempt (AUTH and SELECT included) and share its failure. A failed connection is replaced
// on the next subscription, so one failure does not refuse every later one on that loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "platform/async/per_context.h"
#include "platform/redis/config.h"
#include "platform/redis/detail/listener.h"
#include "platform/redis/detail/pubsub_connection.h"
#include "platform/redis/detail/strand.h"
#include "platform/redis/error.h"

namespace velmora::redis::detail {

class SubscriberSlot : public std::enable_shared_from_this<SubscriberSlot> {
 public:
  SubscriberSlot(const asio::any_io_executor& home, Config config, Options options);

  const Strand& strand() const { return strand_; }
  const Config& config() const { return config_; }
  const Options& options() const { return options_; }

  // Attaches `listener` (made on this slot's strand) to the loop's connection and waits for
  // the channel's confirmation, within the connect and command timeouts. On failure or
  // cancellation the listener is detached again.
  asio::awaitable<std::expected<void, Error>> attach(std::shared_ptr<Listener> listener);
  // Ends the connection for good; later subscriptions fail with `closed`.
  void shutdown();

 private:
  // On the strand: the current connection, a new one in place of a failed one; null once
  // shut down.
  std::shared_ptr<PubSubConnection> connection();

  Strand strand_;
  Config config_;
  Options options_;
  std::shared_ptr<PubSubConnection> current_;
  bool closed_ = false;
};

class Subscribers {
 public:
  Subscribers(const asio::any_io_executor& first, const Config& config, const Options& options);
  // Shuts every loop's connection down on its own strand.
  ~Subscribers();
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  // The slot of the loop `executor` runs on.
  std::shared_ptr<SubscriberSlot> for_executor(const asio::any_io_executor& executor);

 private:
  async::PerContext<SubscriberSlot> by_context_;
};

}  // namespace velmora::redis::detail
