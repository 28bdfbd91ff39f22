#pragma once
// One subscription's side of a shared subscriber connection: the messages waiting for its
// receiver, the charge they hold on the memory account, and how the subscription ends.
// Everything here runs on the connection's strand.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/completion.h"
#include "platform/async/memory_account.h"
#include "platform/redis/detail/strand.h"
#include "platform/redis/error.h"
#include "platform/redis/subscription.h"

namespace velmora::redis::detail {

class PubSubConnection;

using Received = async::CompletionPtr<std::expected<Message, Error>>;

class Listener {
 public:
  Listener(Strand strand, std::string channel, SubscriptionLimits limits,
           std::shared_ptr<async::MemoryAccount> account);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const Strand& strand() const { return strand_; }
  const std::string& channel() const { return channel_; }

  // A message of the channel: handed to a waiting receiver, or kept. False when it does not
  // fit, the subscription having fallen behind (it then takes no more).
  bool offer(const std::string& channel, const std::shared_ptr<const std::string>& payload);
  void receive(Received op);
  // A message a receiver was given but did not take (its wait was cancelled meanwhile): it
  // goes back in front, to be received next.
  void put_back(Message message);
  // The connection is gone: what is waiting is still handed out, then `error`.
  void end(Error error);
  // The subscription was dropped or its subscribe failed: stop listening, drop what waits.
  void close();

  // The connection this listener is attached to, until it is detached (set and cleared by the
  // connection; close() detaches it). Weak: the connection holds its listeners.
  std::weak_ptr<PubSubConnection> connection;

 private:
  std::size_t cost(const Message& message) const;
  void drop_waiting();

  Strand strand_;
  std::string channel_;
  SubscriptionLimits limits_;
  std::shared_ptr<async::MemoryAccount> account_;
  std::deque<Message> waiting_;
  std::size_t waiting_bytes_ = 0;  // payload bytes, for the limit
  std::optional<Error> error_;     // the end, once known; handed out after what waits
  Received receiver_;
};

}  // namespace velmora::redis::detail
