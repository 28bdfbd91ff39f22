#pragma once
// The shared Redis client: one connection used by every caller on any thread.
//
// Commands from all callers are queued on the connection's strand, written together in one
// write and answered in order. Nothing waits forever: commands in flight when the
// connection breaks (or goes `command_timeout` without a reply) fail with an error, and the
// next command after a loss makes exactly one reconnection attempt (AUTH and SELECT again);
// if that fails, the commands waiting for it fail with its error.
//
// A Client is a cheap handle; copies share the connection. The connection closes when the
// last handle is gone.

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
  // The connection lives on a strand of `executor`.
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
