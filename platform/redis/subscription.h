#pragma once
// One listener of one channel on its loop's shared subscriber connection (see
// Client::subscribe). A published message reaches every listener of its channel once, in
// order, the payload shared among them rather than copied.
//
// Messages wait for the receiver within the subscription's limits; a subscription with nothing
// waiting always takes one message, whatever its size. Past either limit, or when the memory
// account refuses a message, the subscription has fallen behind: it stops listening at once
// (its buffered messages are dropped), so a slow receiver never holds up the connection or the
// other subscriptions on it.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "platform/redis/error.h"

namespace velmora::redis {

namespace detail {
class Listener;
}

struct SubscriptionLimits {
  std::size_t messages = 128;    // waiting messages before the subscription has fallen behind
  std::size_t bytes = 8u << 20;  // waiting payload bytes before it has fallen behind
};

struct Message {
  std::string channel;
  std::shared_ptr<const std::string> payload;  // bytes as published; not necessarily UTF-8
};

class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  // Stops listening; the channel is unsubscribed when its last listener is gone.
  ~Subscription();

  // The next message; after the first error nothing more: `lagged` once the subscription has
  // fallen behind, `closed` when the shared connection failed (after the messages already
  // buffered are handed out) or the client was shut down. A cancelled receive loses no
  // message: it stays for the next receive. One receive at a time, on the subscription's loop.
  asio::awaitable<std::expected<Message, Error>> receive();

 private:
  friend class Client;
  explicit Subscription(std::shared_ptr<detail::Listener> listener)
      : listener_(std::move(listener)) {}
  void close();
  std::shared_ptr<detail::Listener> listener_;
};

}  // namespace velmora::redis
