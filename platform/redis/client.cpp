#include "platform/redis/client.h"

#include <hiredis/hiredis.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "platform/redis/detail/client_impl.h"
#include "platform/redis/detail/connections.h"
#include "platform/redis/detail/replies.h"
#include "platform/redis/detail/subscribers.h"

namespace velmora::redis {

struct Client::Owner {
  Owner(std::shared_ptr<detail::ClientImpl> first, const asio::any_io_executor& executor)
      : subscribers(executor, first->config(), first->options()),
        connections(std::move(first), executor) {}
  detail::Subscribers subscribers;  // its end shuts every subscriber connection down
  detail::Connections connections;  // its end shuts every connection down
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
      [](const void* p) { return static_cast<const Completion<T>*>(p)->done(); },
  };
}

// The connection is picked when the command is awaited, by the loop the caller runs on.
template <class T, Decoder<T> decode>
asio::awaitable<std::expected<T, Error>> run(detail::Connections& connections, std::string wire) {
  using Result = std::expected<T, Error>;
  auto executor = co_await asio::this_coro::executor;
  auto impl = connections.for_executor(executor);
  auto cancel = detail::cancel_on<T>(impl->strand());
  auto start = [impl = std::move(impl),
                wire = std::move(wire)](async::CompletionPtr<Result> op) mutable {
    detail::ClientImpl::enqueue(std::move(impl), std::move(wire),
                                make_waiter<T, decode>(std::move(op)));
  };
  auto result = co_await async::wait_for<Result>(std::move(start), std::move(cancel));
  co_return result;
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
  auto owner = std::make_shared<Owner>(std::move(impl), executor);
  if (!result) co_return std::unexpected(result.error());  // owner's end stops the client
  co_return Client(std::move(owner));
}

asio::awaitable<std::expected<void, Error>> Client::set_ex(std::string_view key,
                                                           std::string_view value,
                                                           std::uint64_t seconds) const {
  std::string wire;
  append_command(wire, {"SET", key, value, "EX", decimal(seconds)});
  return run<void, detail::decode_set>(owner_->connections, std::move(wire));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Client::getdel(
    std::string_view key) const {
  std::string wire;
  append_command(wire, {"GETDEL", key});
  return run<std::optional<std::string>, detail::decode_getdel>(owner_->connections,
                                                                std::move(wire));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Client::getdel_text(
    std::string_view key) const {
  std::string wire;
  append_command(wire, {"GETDEL", key});
  return run<std::optional<std::string>, detail::decode_getdel_text>(owner_->connections,
                                                                     std::move(wire));
}

asio::awaitable<std::expected<std::int64_t, Error>> Client::publish(
    std::string_view channel, std::string_view message) const {
  std::string wire;
  append_command(wire, {"PUBLISH", channel, message});
  return run<std::int64_t, detail::decode_publish>(owner_->connections, std::move(wire));
}

asio::awaitable<std::expected<Subscription, Error>> Client::subscribe(
    std::string channel, SubscriptionLimits limits,
    std::shared_ptr<async::MemoryAccount> account) const {
  auto executor = co_await asio::this_coro::executor;
  auto slot = owner_->subscribers.for_executor(executor);
  auto listener = std::make_shared<detail::Listener>(slot->strand(), std::move(channel), limits,
                                                     std::move(account));
  auto attached = co_await slot->attach(listener);
  if (!attached) co_return std::unexpected(attached.error());
  co_return Subscription(std::move(listener));
}

const Config& Client::config() const {
  return owner_->connections.first().config();
}
const Options& Client::options() const {
  return owner_->connections.first().options();
}

}  // namespace velmora::redis
