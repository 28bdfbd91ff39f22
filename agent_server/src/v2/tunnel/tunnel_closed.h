#pragma once
// `tunnel_closed`: the flag the tasks of one tunnel share. False when the tunnel opens, only
// ever set, never cleared. Read and set under an asynchronous mutex; the mutex is held only
// while the flag is read, or while it is set and the setter's closing line is logged.
//
// Besides the flag it wakes whoever waits for the close while waiting for something else: the
// tunnel's response stream and its outbox subscriptions end as soon as the tunnel closes,
// rather than leaving the agent with an open stream that nothing feeds any more and a Redis
// connection per subscription until someone publishes for the device.
//
// All of one tunnel's tasks run on the loop of the agent's connection: wait() is called
// there only; is_set() and set() may be called from anywhere.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/async/mutex.h"

namespace velmora_agent_server::v2::tunnel {

class TunnelClosed : public std::enable_shared_from_this<TunnelClosed> {
 public:
  static std::shared_ptr<TunnelClosed> create(const asio::any_io_executor& loop);

  // Locks, reads and unlocks.
  asio::awaitable<bool> is_set();
  // Locks, sets, logs `closing_line` (when not empty) at debug level under the tunnel's
  // target, unlocks, and wakes every wait().
  asio::awaitable<void> set(std::string_view closing_line = {});
  // Completes once the flag has been set (at once when it is). Cancelling it ends the wait.
  asio::awaitable<void> wait();
  // Sets the flag from code that cannot wait (a destructor): set() runs on the loop soon.
  void set_soon();
  // Runs `closer` on the loop once the flag is set: what closing stops that does not wait on
  // this flag (senders blocked on a full queue towards an agent that no longer reads, a
  // timer). Called on the loop; a closer added after the close runs at once.
  void on_close(std::function<void()> closer);
  // The flag as the loop has seen it set; no lock, for code on the loop that must not wait.
  bool closed_here() const { return woken_; }

 private:
  explicit TunnelClosed(const asio::any_io_executor& loop);
  void wake();

  ::velmora::async::Mutex mutex_;
  bool closed_ = false;
  // Loop side: seen set, and a timer that never expires but is cancelled to wake waiters.
  bool woken_ = false;
  asio::steady_timer wake_timer_;
  std::vector<std::function<void()>> closers_;
};

}  // namespace velmora_agent_server::v2::tunnel
