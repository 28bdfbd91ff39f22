#pragma once
// Opening a connection: resolve, TCP connect, then AUTH and SELECT pipelined in one write,
// all within the connect timeout. Shared by the command client and subscribers.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>

#include "platform/redis/config.h"
#include "platform/redis/error.h"
#include "platform/redis/resp.h"

namespace velmora::redis::detail {

// Runs on the socket's executor. On failure the socket is closed.
asio::awaitable<std::expected<void, Error>> open_link(asio::ip::tcp::socket& socket,
                                                      ReplyReader& reader, const Config& config,
                                                      const Options& options);

// The text of an error_code, for error messages.
std::string io_text(const std::error_code& ec);

}  // namespace velmora::redis::detail
