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

#include "platform/redis/config.h"
#include "platform/redis/error.h"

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

  // What subscribers for this client are made from.
  const Config& config() const;
  const Options& options() const;

 private:
  struct Owner;
  explicit Client(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace velmora::redis
