#pragma once
// What a Redis connection is made from: the server, credentials and database read from a
// redis:// URL, plus the client's own limits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis/error.h"

namespace velmora::redis {

struct Config {
  std::string host = "127.0.0.1";  // a name or an address; IPv6 without brackets
  std::uint16_t port = 6379;
  std::optional<std::string> username;  // sent with AUTH when a password is given
  std::optional<std::string> password;  // AUTH is sent only when present
  std::uint32_t database = 0;           // SELECT is sent only when not 0

  // redis://[user@]host:port/db, never with the password.
  std::string display() const;

  friend bool operator==(const Config&, const Config&) = default;
};

struct Options {
  // Resolving, TCP connect, AUTH and SELECT together.
  std::chrono::milliseconds connect_timeout{10'000};
  // How long a connection with commands in flight may go without any reply before it is
  // treated as dead: every command in flight then fails and the connection is closed.
  std::chrono::milliseconds command_timeout{10'000};
  // Commands (and their encoded bytes) one connection holds for its callers: queued behind
  // a slow or reconnecting server, or written and waiting for their replies. A command past
  // either bound fails at once with `busy` instead of queueing behind the backlog.
  std::size_t max_pending_commands = 10'000;
  std::size_t max_pending_bytes = 64u << 20;
  // A subscriber connection that has read nothing this long is sent PING, so that a server
  // that stopped answering is noticed (within `command_timeout`) even while no channel is busy.
  std::chrono::milliseconds ping_interval{30'000};
};

// Reads redis://[[user]:password@]host[:port][/db]. User and password may be
// percent-encoded. Other schemes, a query or fragment, and a bad port or database are
// refused; error texts never repeat the user information.
std::expected<Config, Error> parse_url(std::string_view url);

}  // namespace velmora::redis
