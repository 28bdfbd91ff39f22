#include "platform/redis/subscription.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/redis/detail/listener.h"
#include "platform/redis/detail/strand.h"

namespace velmora::redis {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    close();
    listener_ = std::move(other.listener_);
  }
  return *this;
}

Subscription::~Subscription() {
  close();
}

void Subscription::close() {
  if (!listener_) return;
  auto strand = listener_->strand();
  asio::post(strand, [listener = std::move(listener_)] { listener->close(); });
}

asio::awaitable<std::expected<Message, Error>> Subscription::receive() {
  using Result = std::expected<Message, Error>;
  if (!listener_)
    co_return std::unexpected(Error(ErrorKind::kClosed, "the subscription was closed"));
  auto listener = listener_;
  auto start = [listener](detail::Received op) {
    auto& strand = listener->strand();
    asio::dispatch(strand,
                   [listener, op = std::move(op)]() mutable { listener->receive(std::move(op)); });
  };
  auto cancel = detail::cancel_on<Message>(listener->strand());
  auto result = co_await async::wait_for<Result>(std::move(start), std::move(cancel));
  // The message may have been handed over just before the caller gave up (the resumption was
  // on its way when the cancel came): it goes back rather than with the abandoned wait.
  auto state = co_await asio::this_coro::cancellation_state;
  if (result && state.cancelled() != asio::cancellation_type::none) {
    auto& strand = listener->strand();
    asio::dispatch(strand, [listener, message = std::move(*result)]() mutable {
      listener->put_back(std::move(message));
    });
    co_return std::unexpected(Error(ErrorKind::kCanceled, ""));
  }
  co_return result;
}

}  // namespace velmora::redis
