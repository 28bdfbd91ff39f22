/*
 * Gives each loop a slot whose connection is created and replaced on the slot's strand. Attaching
 * hops to that strand, obtains a live connection and hands it the listener, while the caller waits
 * for completion or cancellation. Shutdown takes the same strand, so the slot's state needs no
 * lock.
 */
#include "platform/redis/detail/subscribers.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "platform/redis/detail/connections.h"

namespace velmora::redis::detail {

SubscriberSlot::SubscriberSlot(const asio::any_io_executor& home, Config config, Options options)
    : strand_(asio::make_strand(home)), config_(std::move(config)), options_(options) {}

std::shared_ptr<PubSubConnection> SubscriberSlot::connection() {
  if (closed_) return nullptr;
  // Failure is noticed only here, on the next subscription; until then the failed connection stays
  // in place.
  if (!current_ || current_->failed()) {
    current_ = std::make_shared<PubSubConnection>(strand_, config_, options_);
    current_->start();
  }
  return current_;
}

asio::awaitable<std::expected<void, Error>> SubscriberSlot::attach(
    std::shared_ptr<Listener> listener) {
  using Result = std::expected<void, Error>;
  auto start = [self = shared_from_this(), listener](Subscribed op) {
    auto& strand = self->strand_;
    asio::dispatch(strand, [self, listener, op = std::move(op)]() mutable {
      auto connection = self->connection();
      if (!connection) {
        op->complete(std::unexpected(Error(ErrorKind::kClosed, "the client was shut down")));
        return;
      }
      connection->subscribe(std::move(listener), std::move(op));
    });
  };
  auto cancel = cancel_on<void>(strand_);
  auto result = co_await async::wait_for<Result>(std::move(start), std::move(cancel));
  // Covers cancellation too, when the listener may already be attached. The coroutine may resume
  // off the strand, hence the dispatch.
  if (!result) {
    asio::dispatch(strand_, [listener] { listener->close(); });
  }
  co_return result;
}

void SubscriberSlot::shutdown() {
  // Set before fail(), so a subscription arriving from then on gets null instead of a new
  // connection. Moving `current_` out keeps the connection alive through the call.
  closed_ = true;
  if (auto current = std::move(current_)) {
    current->fail(Error(ErrorKind::kClosed, "the client was shut down"));
  }
}

Subscribers::Subscribers(const asio::any_io_executor& first, const Config& config,
                         const Options& options)
    : by_context_(first, std::make_shared<SubscriberSlot>(home_of(first), config, options)) {}

Subscribers::~Subscribers() {
  by_context_.for_each([](const std::shared_ptr<SubscriberSlot>& slot) {
    // The captured slot outlives this destructor, which does not wait for the shutdown to run.
    asio::post(slot->strand(), [slot] { slot->shutdown(); });
  });
}

std::shared_ptr<SubscriberSlot> Subscribers::for_executor(const asio::any_io_executor& executor) {
  const auto& first = by_context_.first();
  return by_context_.get(executor, [&first](const asio::any_io_executor& caller) {
    // Later loops copy their settings from the first slot.
    return std::make_shared<SubscriberSlot>(home_of(caller), first->config(), first->options());
  });
}

}  // namespace velmora::redis::detail
