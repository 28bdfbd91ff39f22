#include "platform/redis/client.h"

#include <hiredis/hiredis.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "platform/redis/detail/client_impl.h"
#include "platform/redis/detail/replies.h"

namespace velmora::redis {

struct Client::Owner {
  std::shared_ptr<detail::ClientImpl> impl;
  ~Owner() {
    asio::post(impl->strand(), [impl = impl] { impl->shutdown(); });
  }
};

namespace {

template <class T>
using Completion = async::Completion<std::expected<T, Error>>;

template <class T>
using Decoder = std::expected<T, Error> (*)(const redisReply&);

template <class T, Decoder<T> decode>
detail::Waiter make_waiter(async::CompletionPtr<std::expected<T, Error>> op) {
  return detail::Waiter{
      std::move(op),
      [](void* p, const redisReply& r) { static_cast<Completion<T>*>(p)->complete(decode(r)); },
      [](void* p, const Error& e) { static_cast<Completion<T>*>(p)->complete(std::unexpected(e)); },
  };
}

template <class T, Decoder<T> decode>
asio::awaitable<std::expected<T, Error>> run(const std::shared_ptr<detail::ClientImpl>& impl,
                                             std::string wire) {
  using Result = std::expected<T, Error>;
  auto start = [impl, wire = std::move(wire)](async::CompletionPtr<Result> op) mutable {
    impl->enqueue(std::move(wire), make_waiter<T, decode>(std::move(op)));
  };
  return async::wait_for<Result>(std::move(start), detail::cancel_on<T>(impl->strand()));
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
  return run<void, detail::decode_set>(owner_->impl, std::move(wire));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Client::getdel(
    std::string_view key) const {
  std::string wire;
  append_command(wire, {"GETDEL", key});
  return run<std::optional<std::string>, detail::decode_getdel>(owner_->impl, std::move(wire));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Client::getdel_text(
    std::string_view key) const {
  std::string wire;
  append_command(wire, {"GETDEL", key});
  return run<std::optional<std::string>, detail::decode_getdel_text>(owner_->impl, std::move(wire));
}

asio::awaitable<std::expected<std::int64_t, Error>> Client::publish(
    std::string_view channel, std::string_view message) const {
  std::string wire;
  append_command(wire, {"PUBLISH", channel, message});
  return run<std::int64_t, detail::decode_publish>(owner_->impl, std::move(wire));
}

const Config& Client::config() const {
  return owner_->impl->config();
}
const Options& Client::options() const {
  return owner_->impl->options();
}

}  // namespace velmora::redis
