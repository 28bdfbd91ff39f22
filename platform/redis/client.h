#pragma once
// The shared Redis client: one handle used by every caller on any thread, with one
// connection per loop the callers run on.
//
// The first connection is made by `connect` on the given executor's loop and serves callers
// on that loop. A caller on another execution context (keyed by the context, not the thread)
// gets that context's own connection, made on its first command (connect, AUTH and SELECT,
// as a reconnection does); if it cannot be made, the commands waiting for it fail with its
// error. So a caller never waits on another thread to have its command written or read.
//
// On every connection, commands are queued on the connection's strand, the ones queued in
// one turn of the loop written together in one write, and answered in order; a caller's
// commands keep their order. Nothing waits forever: commands in flight when the connection
// breaks (or goes `command_timeout` without a reply) fail with an error, and the next
// command after a loss makes exactly one reconnection attempt (AUTH and SELECT again); if
// that fails, the commands waiting for it fail with its error.
//
// Bounds per connection: at most 512 commands or 1 MiB of them are written and awaiting
// replies at a time (one larger command goes alone); the rest wait unwritten, and a command
// whose caller gave up before it was written is never sent. In all, written or not, a
// connection holds at most `Options::max_pending_commands` (10,000) commands and
// `Options::max_pending_bytes` (64 MiB) of them; a command past either fails at once with
// `busy`, so the backlog does not grow with the arrival rate while Redis is slow or away.
//
// Subscriptions (subscribe()) share one subscriber connection per loop, apart from the
// command connections: a process holds at most two Redis connections per loop it uses.
//
// A Client is a cheap handle; copies share every connection. The connections close when the
// last handle is gone. Lifetimes:
// - drop every handle before destroying any loop (execution context) it was used on: closing
//   a connection is posted to its loop. A loop that is only stopped is fine; its connection
//   goes when the loop is destroyed. A live connection keeps a read pending on its loop, so a
//   loop that was used does not run out of work while the client lives.
// - await a command while the handle it was called on lives (as with an asio I/O object):
//   the connection is picked when the command is awaited.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/memory_account.h"
#include "platform/redis/config.h"
#include "platform/redis/error.h"
#include "platform/redis/subscription.h"

namespace velmora::redis {

namespace detail {
class ClientImpl;
}

class Client {
 public:
  // Makes the client and waits for its first connection; its error is returned as it is.
  // The first connection lives on a strand of `executor` and serves callers on its context.
  static asio::awaitable<std::expected<Client, Error>> connect(asio::any_io_executor executor,
                                                               Config config, Options options = {});

  // SET key value EX seconds.
  asio::awaitable<std::expected<void, Error>> set_ex(std::string_view key, std::string_view value,
                                                     std::uint64_t seconds) const;
  // GETDEL key: the value, or nothing when the key does not exist.
  asio::awaitable<std::expected<std::optional<std::string>, Error>> getdel(
      std::string_view key) const;
  // GETDEL for text values: a value that is not valid UTF-8 fails with `invalid_value`.
  asio::awaitable<std::expected<std::optional<std::string>, Error>> getdel_text(
      std::string_view key) const;
  // PUBLISH channel message: how many subscribers received it.
  asio::awaitable<std::expected<std::int64_t, Error>> publish(std::string_view channel,
                                                              std::string_view message) const;

  // Subscribes on the calling loop's shared subscriber connection, made on the loop's first
  // subscription through the same connect, AUTH and SELECT path (and errors) as commands; a
  // failed one is replaced on the next subscribe, and racing first subscriptions join one
  // attempt. Succeeds once Redis confirms the channel; fails with the connection's error, the
  // server's refusal (an ACL -NOPERM), or a timeout: connecting within `connect_timeout`,
  // the confirmation within `command_timeout`. Each message waiting for the receiver is
  // charged to `account` (try_charge; a refusal means the subscription has fallen behind)
  // and released when received or dropped. See subscription.h.
  asio::awaitable<std::expected<Subscription, Error>> subscribe(
      std::string channel, SubscriptionLimits limits = {},
      std::shared_ptr<async::MemoryAccount> account = nullptr) const;

  // What this client's connections are made from.
  const Config& config() const;
  const Options& options() const;

 private:
  struct Owner;
  explicit Client(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace velmora::redis
