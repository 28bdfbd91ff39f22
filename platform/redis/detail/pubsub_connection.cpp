/*
 * Shares one Redis subscriber connection among many listeners, subscribing a channel once however
 * many listen to it. Commands queue in out_ and, in the same order, in pending_; read_loop matches
 * confirmations against the front of pending_ and passes messages to the channel's listeners,
 * while watch pings a quiet link and fails a stuck one. An unsubscribing channel may turn back to
 * subscribing before it is erased. The state has no lock, so the methods must run on strand_.
 * Fatal errors end in fail(), and the loops stop on seeing failed_.
 */
#include "platform/redis/detail/pubsub_connection.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>
#include <variant>

#include "platform/redis/detail/link.h"

namespace velmora::redis::detail {
namespace {

using std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;

// Bytes are read into the thread's buffer and fed to the reply reader (which copies them) at
// once: a quiet connection holds no read buffer.
char* thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  return buffer.get();
}

}  // namespace

PubSubConnection::PubSubConnection(Strand strand, Config config, Options options)
    : strand_(std::move(strand)),
      config_(std::move(config)),
      options_(options),
      socket_(strand_),
      timer_(strand_) {}

void PubSubConnection::start() {
  asio::co_spawn(strand_, connect(), asio::detached);
}

asio::awaitable<void> PubSubConnection::connect() {
  // Keeps the connection alive while this coroutine is suspended; read_loop, watch and the write
  // callback hold such a reference too, so the object outlives them.
  auto self = shared_from_this();
  auto result = co_await open_link(socket_, reader_, config_, options_);
  if (failed_) co_return;  // shut down meanwhile
  if (!result) {
    fail(result.error());
    co_return;
  }
  connected_ = true;
  // Restarts the clock for commands queued while connecting: their wait for the link must not
  // count against the command timeout.
  last_read_ = last_progress_ = steady_clock::now();
  std::error_code ignored;
  // After a false wake-up, read_some in read_loop must return would_block rather than block the
  // thread.
  socket_.non_blocking(true, ignored);
  asio::co_spawn(strand_, read_loop(), asio::detached);
  asio::co_spawn(strand_, watch(), asio::detached);
  // Sends what subscribe() queued before the link was up; until now flush() returned at once.
  flush();
}

// A subscribed channel takes the listener at once with nothing sent; a new or unsubscribing one
// sends SUBSCRIBE; one already subscribing just gains another waiter. Where the listener has to
// wait, `op` is completed by on_subscribed, on_refused, remove or fail.
void PubSubConnection::subscribe(std::shared_ptr<Listener> listener, Subscribed op) {
  if (failed_) {
    op->complete(std::unexpected(*failed_));
    return;
  }
  listener->connection = shared_from_this();
  auto found = channels_.find(listener->channel());
  if (found == channels_.end()) {
    found = channels_.emplace(listener->channel(), Channel{}).first;
    send(Command::kSubscribe, found->first);
  } else if (found->second.state == ChannelState::kUnsubscribing) {
    // Redis applies the two in order: the channel ends subscribed.
    found->second.state = ChannelState::kSubscribing;
    send(Command::kSubscribe, found->first);
  } else if (found->second.state == ChannelState::kSubscribed) {
    found->second.listeners.push_back(std::move(listener));
    op->complete({});
    return;
  }
  found->second.joining.push_back({std::move(listener), std::move(op)});
}

// Called from Listener::close(). Drops the listener whether attached or still joining, and
// completes a joining one's `op` with kClosed. An unknown channel is ignored.
void PubSubConnection::remove(Listener& listener) {
  auto found = channels_.find(listener.channel());
  if (found == channels_.end()) return;
  Channel& channel = found->second;
  std::erase_if(channel.listeners, [&](const auto& l) { return l.get() == &listener; });
  std::erase_if(channel.joining, [&](const Joining& j) {
    if (j.listener.get() != &listener) return false;
    j.op->complete(std::unexpected(Error(ErrorKind::kClosed, "the subscription was closed")));
    return true;
  });
  // A channel still subscribing is left to its confirmation, which unsubscribes it if
  // nobody waits any more.
  if (channel.state == ChannelState::kSubscribed && channel.listeners.empty()) unsubscribe(found);
}

void PubSubConnection::unsubscribe(Channels::iterator channel) {
  channel->second.state = ChannelState::kUnsubscribing;
  send(Command::kUnsubscribe, channel->first);
}

void PubSubConnection::send(Command command, std::string_view channel) {
  // Idle time must not count: with a 2000 ms timeout and the last read 10 s ago, watch() would
  // otherwise fail the connection on its next tick.
  if (pending_.empty()) last_progress_ = steady_clock::now();
  switch (command) {
    case Command::kSubscribe:
      append_command(out_, {"SUBSCRIBE", channel});
      break;
    case Command::kUnsubscribe:
      append_command(out_, {"UNSUBSCRIBE", channel});
      break;
    case Command::kPing:
      append_command(out_, {"PING"});
      break;
  }
  // Must keep the order of out_, since on_confirmed and on_refused take the front entry as the
  // command being answered.
  pending_.push_back({command, std::string(channel)});
  flush();
}

void PubSubConnection::flush() {
  if (!connected_ || write_busy_ || out_.empty() || failed_) return;
  // One write at a time: commands arriving meanwhile gather in out_ and leave together in the
  // next. writing_ must stay untouched until the callback, because asio::buffer just points into
  // it.
  write_busy_ = true;
  writing_.clear();
  std::swap(out_, writing_);
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](std::error_code ec, std::size_t) {
                      self->write_busy_ = false;
                      if (self->failed_) return;
                      if (ec) {
                        self->fail(Error(ErrorKind::kIo, "write failed: " + io_text(ec)));
                        return;
                      }
                      self->flush();
                    });
}

asio::awaitable<void> PubSubConnection::read_loop() {
  auto self = shared_from_this();
  while (!failed_) {
    auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
    if (failed_) co_return;
    std::error_code ec = waited;
    std::size_t n = 0;
    // Fetched after the wait and used up before the next one: the strand may resume on another
    // thread, and other connections on this thread share the buffer.
    char* buffer = thread_read_buffer();
    if (!ec) n = socket_.read_some(asio::buffer(buffer, kReadSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      fail(Error(ErrorKind::kIo, "connection lost: " + io_text(ec)));
      co_return;
    }
    last_read_ = last_progress_ = steady_clock::now();
    if (auto fed = reader_.feed(buffer, n); !fed) {
      fail(fed.error());
      co_return;
    }
    // Receivers resumed by this read are woken once per loop, not once per message.
    async::CompletionBatch batch;
    for (;;) {
      auto reply = reader_.next();
      if (!reply) {
        fail(reply.error());
        co_return;
      }
      if (!*reply) break;
      if (auto handled = on_reply(**reply); !handled) {
        fail(handled.error());
        co_return;
      }
    }
  }
}

// A connection with commands awaiting replies that reads nothing for the command timeout is
// dead; a quiet one is asked PING now and then so that this is noticed without traffic.
asio::awaitable<void> PubSubConnection::watch() {
  auto self = shared_from_this();
  using std::chrono::milliseconds;
  // A quarter of the shorter limit, but at least 10 ms so that a zero limit does not spin. A
  // timeout of 2000 ms and a ping interval of 30000 ms give a 500 ms tick, so a stuck link is
  // noticed roughly 2000 to 2500 ms after its last progress.
  auto tick = std::max(milliseconds(10),
                       std::min(options_.command_timeout.count() > 0 ? options_.command_timeout
                                                                     : options_.ping_interval,
                                options_.ping_interval) /
                           4);
  while (!failed_) {
    timer_.expires_after(tick);
    co_await timer_.async_wait(use_tuple);
    if (failed_) co_return;
    auto now = steady_clock::now();
    // No PING is added while anything is pending, so a PING's own reply is bounded by the command
    // timeout as well.
    if (!pending_.empty()) {
      if (options_.command_timeout.count() > 0 &&
          now - last_progress_ >= options_.command_timeout) {
        fail(Error(ErrorKind::kTimeout, "no reply from the server within " +
                                            std::to_string(options_.command_timeout.count()) +
                                            " ms"));
        co_return;
      }
    } else if (options_.ping_interval.count() > 0 && now - last_read_ >= options_.ping_interval) {
      send(Command::kPing, {});
    }
  }
}

std::expected<void, Error> PubSubConnection::on_reply(const redisReply& reply) {
  auto push = read_push(reply);
  if (!push) return std::unexpected(push.error());
  if (auto* message = std::get_if<PushMessage>(&*push)) {
    on_message(*message);
    return {};
  }
  if (auto* subscribed = std::get_if<PushSubscribed>(&*push)) {
    return on_confirmed(Command::kSubscribe, subscribed->channel);
  }
  if (auto* unsubscribed = std::get_if<PushUnsubscribed>(&*push)) {
    return on_confirmed(Command::kUnsubscribe, unsubscribed->channel);
  }
  if (std::holds_alternative<PushPong>(*push)) return on_confirmed(Command::kPing, {});
  return on_refused(std::get<PushError>(*push).error);
}

void PubSubConnection::on_message(PushMessage& message) {
  auto found = channels_.find(message.channel);
  // Messages of a channel being unsubscribed (or resubscribed, before its confirmation)
  // have nobody left to take them.
  if (found == channels_.end() || found->second.state != ChannelState::kSubscribed) return;
  auto payload = std::make_shared<const std::string>(std::move(message.payload));
  auto& listeners = found->second.listeners;
  for (std::size_t i = 0; i < listeners.size();) {
    if (listeners[i]->offer(found->first, payload)) {
      ++i;
      continue;
    }
    listeners[i]->connection.reset();  // fell behind: it takes nothing more
    // The last listener moves into slot i, so i is not advanced and that listener is offered the
    // message next. Listeners therefore keep no fixed order.
    std::swap(listeners[i], listeners.back());
    listeners.pop_back();
  }
  if (listeners.empty()) unsubscribe(found);
}

// Confirmations must come in the order of the commands. Unsubscribing x and then subscribing it
// again leaves UNSUBSCRIBE x, SUBSCRIBE x pending and the state subscribing: the first
// confirmation finds that state and erases nothing, the second marks the channel subscribed.
std::expected<void, Error> PubSubConnection::on_confirmed(Command command,
                                                          std::string_view channel) {
  if (pending_.empty() || pending_.front().command != command ||
      pending_.front().channel != channel) {
    return std::unexpected(
        Error(ErrorKind::kProtocol, "a confirmation that answers no command in flight"));
  }
  pending_.pop_front();
  if (command == Command::kPing) return {};
  auto found = channels_.find(channel);
  if (command == Command::kSubscribe) {
    if (found != channels_.end() && found->second.state == ChannelState::kSubscribing) {
      on_subscribed(found);
    }
    return {};
  }
  // A channel subscribed again after this UNSUBSCRIBE was sent waits for its own
  // confirmation; its listeners are not touched.
  if (found != channels_.end() && found->second.state == ChannelState::kUnsubscribing) {
    channels_.erase(found);
  }
  return {};
}

void PubSubConnection::on_subscribed(Channels::iterator found) {
  Channel& channel = found->second;
  channel.state = ChannelState::kSubscribed;
  auto joining = std::move(channel.joining);
  channel.joining.clear();
  for (auto& j : joining) {
    // A caller that stopped waiting drops its listener; it is not attached.
    if (j.op->complete({})) {
      channel.listeners.push_back(std::move(j.listener));
    } else {
      j.listener->connection.reset();
    }
  }
  if (channel.listeners.empty()) unsubscribe(found);
}

// A refused SUBSCRIBE fails just the callers joining that channel; the connection and its other
// channels carry on. With another command in front, or none pending, the error is returned and
// read_loop ends the connection.
std::expected<void, Error> PubSubConnection::on_refused(const Error& error) {
  if (pending_.empty() || pending_.front().command != Command::kSubscribe) {
    return std::unexpected(error);  // nothing else we send may be refused
  }
  auto refused = std::move(pending_.front());
  pending_.pop_front();
  auto found = channels_.find(refused.channel);
  if (found == channels_.end() || found->second.state != ChannelState::kSubscribing) return {};
  auto joining = std::move(found->second.joining);
  channels_.erase(found);
  for (auto& j : joining) {
    j.listener->connection.reset();
    j.op->complete(std::unexpected(error));
  }
  return {};
}

void PubSubConnection::fail(const Error& error) {
  if (failed_) return;
  // Set before the socket is closed and the timer cancelled, so the handlers they wake see it and
  // leave quietly.
  failed_ = error;
  connected_ = false;
  std::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  pending_.clear();
  out_.clear();
  // Running subscriptions see kClosed with the cause in the text, whereas joining callers get the
  // original error: a kTimeout reaches a joining caller as kTimeout and an attached listener as
  // kClosed.
  const Error ended =
      error.kind() == ErrorKind::kClosed
          ? error
          : Error(ErrorKind::kClosed, "the subscriber connection failed: " + error.description());
  // Moved out first, so a remove() arriving from here on finds no channel and does nothing.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [name, channel] : channels) {
    for (auto& j : channel.joining) {
      j.listener->connection.reset();
      j.op->complete(std::unexpected(error));
    }
    for (auto& listener : channel.listeners) listener->end(ended);
  }
}

}  // namespace velmora::redis::detail
