/*
 * Opens a Redis connection and brings it to the point where commands can be sent. open_link races
 * connect_and_greet against a timer. connect_and_greet resolves the host, connects, tunes the
 * socket, sends AUTH and SELECT as the config asks, and reads their replies through the caller's
 * ReplyReader. Failures travel back as Error values, and open_link then closes the socket.
 */
#include "platform/redis/detail/link.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>

namespace velmora::redis::detail {
namespace {

using asio::ip::tcp;
// Asio errors come back as the first tuple element instead of being thrown, so the steps below can
// turn them into an Error.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

void tune_socket(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Keep-alive lets a subscriber, which may wait for hours without a byte, notice a
  // peer that vanished without closing.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // Seconds, seconds and probes: a silent peer is given up about 60 + 3 * 10 = 90 seconds after
  // the last traffic.
  int idle = 60, interval = 10, count = 3;
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string endpoint_text(const Config& config) {
  // An IPv6 literal is bracketed to keep its colons apart from the port's: host ::1 with port 6379
  // gives [::1]:6379.
  if (config.host.find(':') != std::string::npos) {
    return "[" + config.host + "]:" + std::to_string(config.port);
  }
  return config.host + ":" + std::to_string(config.port);
}

asio::awaitable<std::expected<void, Error>> connect_and_greet(tcp::socket& socket,
                                                              ReplyReader& reader,
                                                              const Config& config) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] =
      co_await resolver.async_resolve(config.host, std::to_string(config.port), use_tuple);
  if (rec) {
    co_return std::unexpected(
        Error(ErrorKind::kIo, "cannot resolve " + endpoint_text(config) + ": " + io_text(rec)));
  }
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) {
    co_return std::unexpected(
        Error(ErrorKind::kIo, "cannot connect to " + endpoint_text(config) + ": " + io_text(cec)));
  }
  tune_socket(socket);

  std::string out;
  // One per command queued in `out`: a password and database 3 make it 2, and the loop below ends
  // after two good replies.
  int expected_replies = 0;
  if (config.password) {
    if (config.username) {
      append_command(out, {"AUTH", *config.username, *config.password});
    } else {
      append_command(out, {"AUTH", *config.password});
    }
    ++expected_replies;
  }
  if (config.database != 0) {
    append_command(out, {"SELECT", std::to_string(config.database)});
    ++expected_replies;
  }
  // With no password and database 0 nothing is sent, so success here means just that TCP
  // connected.
  if (expected_replies == 0) co_return std::expected<void, Error>{};

  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
  if (wec) co_return std::unexpected(Error(ErrorKind::kIo, "write failed: " + io_text(wec)));

  std::array<char, 4096> buf;
  // AUTH is queued first and replies come in order, so with a password set the first reply is
  // AUTH's; after that, or without one, it is SELECT's.
  bool auth_pending = config.password.has_value();
  while (expected_replies > 0) {
    auto reply = reader.next();
    if (!reply) co_return std::unexpected(reply.error());
    // No complete reply is buffered yet: read more and try again. The reader joins a reply split
    // over several reads.
    if (!*reply) {
      auto [rec2, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      if (rec2) {
        co_return std::unexpected(
            Error(ErrorKind::kIo, "connection closed during the handshake: " + io_text(rec2)));
      }
      if (auto fed = reader.feed(buf.data(), n); !fed) co_return std::unexpected(fed.error());
      continue;
    }
    const redisReply& r = **reply;
    ErrorKind kind = auth_pending ? ErrorKind::kAuth : ErrorKind::kServer;
    if (r.type == REDIS_REPLY_ERROR) {
      std::string text(reply_text(r));
      if (!auth_pending) text = "SELECT " + std::to_string(config.database) + " failed: " + text;
      co_return std::unexpected(Error(kind, std::move(text)));
    }
    if (r.type != REDIS_REPLY_STATUS) {
      co_return std::unexpected(
          Error(ErrorKind::kProtocol, "unexpected " + std::string(reply_type_name(r)) +
                                          " reply to " + (auth_pending ? "AUTH" : "SELECT")));
    }
    auth_pending = false;
    --expected_replies;
  }
  co_return std::expected<void, Error>{};
}

}  // namespace

std::string io_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by the server";
  return ec.message();
}

asio::awaitable<std::expected<void, Error>> open_link(tcp::socket& socket, ReplyReader& reader,
                                                      const Config& config,
                                                      const Options& options) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), options.connect_timeout);
  // Both sides return errors as values, so whichever finishes first wins. A refused connection is
  // thus reported at once instead of sitting out the timeout. The loser is cancelled, and index 0
  // means the handshake finished, well or badly.
  auto outcome =
      co_await (connect_and_greet(socket, reader, config) || timer.async_wait(use_tuple));
  std::expected<void, Error> result;
  if (outcome.index() == 0) {
    result = std::move(std::get<0>(outcome));
  } else {
    result = std::unexpected(
        Error(ErrorKind::kTimeout, "connecting to " + endpoint_text(config) + " took longer than " +
                                       std::to_string(options.connect_timeout.count()) + " ms"));
  }
  if (!result) {
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return result;
}

}  // namespace velmora::redis::detail
