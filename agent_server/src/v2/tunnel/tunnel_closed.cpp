/*
 * Holds the close in two places: closed_ under the mutex, for code on any thread, and woken_,
 * which belongs to the loop. set() writes the first and then has wake() carry the news to the
 * loop, where woken_ turns true, sleeping wait() calls are cancelled and the closers run.
 * set_soon() takes the same path from a spawned coroutine.
 */
#include "agent_server/src/v2/tunnel/tunnel_closed.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/logger.h"

namespace velmora_agent_server::v2::tunnel {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::tunnel";

// Takes the pointer by value, so the object outlives the destructor that asked for the close.
asio::awaitable<void> set_flag(std::shared_ptr<TunnelClosed> closed) {
  co_await closed->set();
}
}  // namespace

std::shared_ptr<TunnelClosed> TunnelClosed::create(const asio::any_io_executor& loop) {
  return std::shared_ptr<TunnelClosed>(new TunnelClosed(loop));
}

TunnelClosed::TunnelClosed(const asio::any_io_executor& loop) : wake_timer_(loop) {
  wake_timer_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<bool> TunnelClosed::is_set() {
  auto guard = co_await mutex_.lock();
  // Only a cancelled task fails to lock; it is ending, as if the tunnel had closed.
  if (!guard) co_return true;
  co_return closed_;
}

asio::awaitable<void> TunnelClosed::set(std::string_view closing_line) {
  auto self = shared_from_this();
  auto guard = co_await mutex_.lock();
  closed_ = true;
  if (!closing_line.empty()) ::velmora::log::debug(kTarget, closing_line);
  // Unlocked before wake(): on the loop itself the dispatch may run the closers inline, and they
  // should find the mutex free.
  if (guard) guard->unlock();
  wake();
}

void TunnelClosed::on_close(std::function<void()> closer) {
  if (woken_) {
    closer();
    return;
  }
  closers_.push_back(std::move(closer));
}

void TunnelClosed::set_soon() {
  if (woken_) return;
  asio::co_spawn(wake_timer_.get_executor(), set_flag(shared_from_this()), asio::detached);
}

void TunnelClosed::wake() {
  asio::dispatch(wake_timer_.get_executor(), [self = shared_from_this()] {
    // A second set() stops here, so the closers run once.
    if (self->woken_) return;
    // Set before the cancel, since wait() reads it to tell a close from its own cancellation.
    self->woken_ = true;
    self->wake_timer_.cancel();
    auto closers = std::move(self->closers_);
    for (auto& closer : closers) closer();
  });
}

asio::awaitable<void> TunnelClosed::wait() {
  auto self = shared_from_this();
  while (!woken_) {
    auto [ec] = co_await wake_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Woken by set(), or this one wait was cancelled (another branch of a race won).
    if (ec && !woken_) co_return;
  }
}

}  // namespace velmora_agent_server::v2::tunnel
