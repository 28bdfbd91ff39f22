#pragma once
// A subscriber connection: its own connection made from a client's configuration (same
// server, credentials and database), SUBSCRIBE, and a bounded stream of the messages
// received.
//
// The connection is read continuously; messages wait in a buffer of
// `Options::subscriber_buffer` entries for the receiver. When a message arrives with the
// buffer full, the oldest one is dropped, and the next receive fails with a `lagged` error
// naming how many were lost (receiving afterwards goes on with the messages kept). Once the
// connection is gone and the buffer is drained, receive fails with a `closed` error. The
// subscriber is meant for one task at a time; dropping it closes its connection.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "platform/redis/config.h"
#include "platform/redis/error.h"

namespace velmora::redis {

namespace detail {
class SubscriberImpl;
}

struct Message {
  std::string channel;
  std::string payload;  // bytes as published; not necessarily UTF-8
};

class Subscriber {
 public:
  // Connects (AUTH, SELECT) and waits for the outcome.
  static asio::awaitable<std::expected<Subscriber, Error>> connect(asio::any_io_executor executor,
                                                                   Config config,
                                                                   Options options = {});

  Subscriber(Subscriber&&) noexcept = default;
  Subscriber& operator=(Subscriber&&) noexcept;
  ~Subscriber();

  // SUBSCRIBE channel; succeeds once the server confirms. Messages published after the
  // confirmation are kept for receive().
  asio::awaitable<std::expected<void, Error>> subscribe(std::string_view channel);
  // The next message, or the loss / end of the stream.
  asio::awaitable<std::expected<Message, Error>> receive();

 private:
  explicit Subscriber(std::shared_ptr<detail::SubscriberImpl> impl) : impl_(std::move(impl)) {}
  void close();
  std::shared_ptr<detail::SubscriberImpl> impl_;
};

}  // namespace velmora::redis
