#include "platform/redis/detail/listener.h"

#include <fmt/format.h>

#include <utility>

#include "platform/redis/detail/pubsub_connection.h"

namespace velmora::redis::detail {
namespace {

// What one waiting message holds besides its payload: its node, channel name and the share
// of the payload's control block.
constexpr std::size_t kMessageOverhead = 96;

}  // namespace

Listener::Listener(Strand strand, std::string channel, SubscriptionLimits limits,
                   std::shared_ptr<async::MemoryAccount> account)
    : strand_(std::move(strand)),
      channel_(std::move(channel)),
      limits_(limits),
      account_(std::move(account)) {}

Listener::~Listener() {
  drop_waiting();
}

std::size_t Listener::cost(const Message& message) const {
  return message.payload->size() + message.channel.size() + kMessageOverhead;
}

bool Listener::offer(const std::string& channel,
                     const std::shared_ptr<const std::string>& payload) {
  if (error_) return false;
  if (receiver_ && !receiver_->done()) {
    receiver_->complete(Message{channel, payload});
    receiver_.reset();
    return true;
  }
  receiver_.reset();
  Message message{channel, payload};
  std::string behind;
  // With nothing waiting one message is always kept, whatever its size: a message larger than
  // the byte limit must still reach a receiver that keeps up. The limits bound what queues up
  // behind it.
  const bool first = waiting_.empty();
  if (!first && waiting_.size() + 1 > limits_.messages) {
    behind = fmt::format("more than {} messages waiting", limits_.messages);
  } else if (!first && waiting_bytes_ + payload->size() > limits_.bytes) {
    behind = fmt::format("more than {} payload bytes waiting", limits_.bytes);
  } else if (account_ && !account_->try_charge(cost(message))) {
    behind = "its consumer's memory budget is spent";
  }
  if (!behind.empty()) {
    drop_waiting();
    error_ = Error(ErrorKind::kLagged, "the subscription fell behind: " + behind);
    return false;
  }
  waiting_bytes_ += payload->size();
  waiting_.push_back(std::move(message));
  return true;
}

void Listener::receive(Received op) {
  if (!waiting_.empty()) {
    Message message = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= message.payload->size();
    if (account_) account_->release(cost(message));
    op->complete(std::move(message));
  } else if (error_) {
    op->complete(std::unexpected(*error_));
  } else if (receiver_ && !receiver_->done()) {
    op->complete(std::unexpected(
        Error(ErrorKind::kProtocol, "another receive is already waiting on this subscription")));
  } else {
    receiver_ = std::move(op);
  }
}

void Listener::put_back(Message message) {
  // Held already, whatever the budget says now: it is counted, not refused.
  if (account_) account_->charge(cost(message));
  waiting_bytes_ += message.payload->size();
  waiting_.push_front(std::move(message));
  if (receiver_ && !receiver_->done()) {
    auto op = std::move(receiver_);
    receive(std::move(op));
  }
}

void Listener::end(Error error) {
  connection.reset();
  if (error_) return;
  error_ = std::move(error);
  if (waiting_.empty() && receiver_ && !receiver_->done()) {
    receiver_->complete(std::unexpected(*error_));
  }
  receiver_.reset();
}

void Listener::close() {
  if (auto attached = connection.lock()) attached->remove(*this);
  connection.reset();
  drop_waiting();
  if (!error_) error_ = Error(ErrorKind::kClosed, "the subscription was closed");
  if (receiver_ && !receiver_->done()) receiver_->complete(std::unexpected(*error_));
  receiver_.reset();
}

void Listener::drop_waiting() {
  if (account_) {
    for (const auto& message : waiting_) account_->release(cost(message));
  }
  waiting_.clear();
  waiting_bytes_ = 0;
}

}  // namespace velmora::redis::detail
