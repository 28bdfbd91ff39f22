#include "platform/redis/client.h"

#include <hiredis/hiredis.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "platform/redis/detail/client_impl.h"

namespace velmora::redis {

struct Client::Owner {
  std::shared_ptr<detail::ClientImpl> impl;
  ~Owner() {
    asio::post(impl->strand(), [impl = impl] { impl->shutdown(); });
  }
};

namespace {

using detail::Pending;
using detail::PendingPtr;

template <class T>
using Decoder = std::expected<T, Error> (*)(const redisReply&);

std::unexpected<Error> unexpected_reply(const redisReply& r, std::string_view command) {
  if (r.type == REDIS_REPLY_ERROR) {
    return std::unexpected(Error(ErrorKind::server, std::string(reply_text(r))));
  }
  return std::unexpected(Error(
      ErrorKind::protocol, fmt::format("unexpected {} reply to {}", reply_type_name(r), command)));
}

std::expected<void, Error> decode_ok(const redisReply& r) {
  if (r.type == REDIS_REPLY_STATUS && reply_text(r) == "OK") return {};
  return unexpected_reply(r, "SET");
}

std::expected<std::optional<std::string>, Error> decode_bytes(const redisReply& r) {
  if (r.type == REDIS_REPLY_NIL) return std::nullopt;
  if (r.type == REDIS_REPLY_STRING) return std::string(reply_text(r));
  return unexpected_reply(r, "GETDEL");
}

std::expected<std::optional<std::string>, Error> decode_text(const redisReply& r) {
  auto value = decode_bytes(r);
  if (value && *value && !is_utf8(**value)) {
    return std::unexpected(Error(ErrorKind::invalid_value, "the value is not valid UTF-8 text"));
  }
  return value;
}

std::expected<std::int64_t, Error> decode_integer(const redisReply& r) {
  if (r.type == REDIS_REPLY_INTEGER) return static_cast<std::int64_t>(r.integer);
  return unexpected_reply(r, "PUBLISH");
}

template <class T, Decoder<T> decode>
detail::Waiter make_waiter(PendingPtr<T> op) {
  return detail::Waiter{
      std::move(op),
      [](void* p, const redisReply& r) { static_cast<Pending<T>*>(p)->complete(decode(r)); },
      [](void* p, const Error& e) { static_cast<Pending<T>*>(p)->complete(std::unexpected(e)); },
  };
}

template <class T, Decoder<T> decode>
asio::awaitable<std::expected<T, Error>> run(const std::shared_ptr<detail::ClientImpl>& impl,
                                             std::string wire) {
  return detail::start_on<T>(impl->strand(),
                             [impl, wire = std::move(wire)](PendingPtr<T> op) mutable {
                               impl->submit(std::move(wire), make_waiter<T, decode>(std::move(op)));
                             });
}

std::string decimal(std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

}  // namespace

asio::awaitable<std::expected<Client, Error>> Client::connect(asio::any_io_executor executor,
                                                              Config config, Options options) {
  auto impl = std::make_shared<detail::ClientImpl>(executor, std::move(config), options);
  auto result = co_await asio::co_spawn(impl->strand(), impl->connect_first(), asio::use_awaitable);
  auto owner = std::make_shared<Owner>(std::move(impl));
  if (!result) co_return std::unexpected(result.error());  // owner's end stops the client
  co_return Client(std::move(owner));
}

asio::awaitable<std::expected<void, Error>> Client::set_ex(std::string_view key,
                                                           std::string_view value,
                                                           std::uint64_t seconds) const {
  std::string wire;
  append_command(wire, {"SET", key, value, "EX", decimal(seconds)});
  return run<void, decode_ok>(owner_->impl, std::move(wire));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Client::getdel(
    std::string_view key) const {
  std::string wire;
  append_command(wire, {"GETDEL", key});
  return run<std::optional<std::string>, decode_bytes>(owner_->impl, std::move(wire));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Client::getdel_text(
    std::string_view key) const {
  std::string wire;
  append_command(wire, {"GETDEL", key});
  return run<std::optional<std::string>, decode_text>(owner_->impl, std::move(wire));
}

asio::awaitable<std::expected<std::int64_t, Error>> Client::publish(
    std::string_view channel, std::string_view message) const {
  std::string wire;
  append_command(wire, {"PUBLISH", channel, message});
  return run<std::int64_t, decode_integer>(owner_->impl, std::move(wire));
}

const Config& Client::config() const {
  return owner_->impl->config();
}
const Options& Client::options() const {
  return owner_->impl->options();
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace velmora::redis
