#pragma once
// The subscriber connection one loop's subscriptions share. Everything here runs on `strand_`.
//
// A channel is subscribed once however many listeners it has, and unsubscribed when its last
// listener goes. Each channel is subscribing, subscribed or unsubscribing; a listener that
// arrives while its channel's UNSUBSCRIBE is in flight sends a new SUBSCRIBE (Redis applies
// them in order), and the late unsubscribe confirmation leaves it alone.
//
// Commands awaiting replies (one channel per SUBSCRIBE or UNSUBSCRIBE, and PING) are kept in
// order: a confirmation must answer the oldest one and name its channel; an error reply (an
// ACL refusal names no channel) fails the oldest one, which fails only the listeners waiting
// for that SUBSCRIBE. Replies that fit nothing, a broken or silent connection (no reply within
// the command timeout), end the connection: every listener on it, subscribed or still
// subscribing, drains what it has and then fails. RESP2 only: HELLO is never sent, so a PING
// outside pubsub mode (no channel left) is answered +PONG, inside it with a "pong" push.
//
// The socket is read whatever the listeners do: a listener that cannot take a message has
// fallen behind and is dropped alone.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/async/completion.h"
#include "platform/redis/config.h"
#include "platform/redis/detail/listener.h"
#include "platform/redis/detail/replies.h"
#include "platform/redis/detail/strand.h"
#include "platform/redis/error.h"
#include "platform/redis/resp.h"

namespace velmora::redis::detail {

using Subscribed = async::CompletionPtr<std::expected<void, Error>>;

class PubSubConnection : public std::enable_shared_from_this<PubSubConnection> {
 public:
  PubSubConnection(Strand strand, Config config, Options options);

  // Connects (AUTH, SELECT); subscribe() may be called meanwhile and waits for it.
  void start();
  // Failed or shut down: a new connection must take its place.
  bool failed() const { return failed_.has_value(); }
  // Attaches `listener` to its channel: `op` completes once Redis confirms the channel (at
  // once when it is subscribed already), or with the error that prevented it.
  void subscribe(std::shared_ptr<Listener> listener, Subscribed op);
  // Detaches a listener; its channel is unsubscribed when it was the last.
  void remove(Listener& listener);
  // Ends the connection: subscribes waiting fail with `error`, listeners end with `closed`.
  void fail(const Error& error);

 private:
  enum class ChannelState { kSubscribing, kSubscribed, kUnsubscribing };
  struct Joining {
    std::shared_ptr<Listener> listener;
    Subscribed op;
  };
  struct Channel {
    ChannelState state = ChannelState::kSubscribing;
    std::vector<std::shared_ptr<Listener>> listeners;  // confirmed
    std::vector<Joining> joining;                      // waiting for the SUBSCRIBE in flight
  };
  enum class Command { kSubscribe, kUnsubscribe, kPing };
  struct Pending {
    Command command;
    std::string channel;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Channels = std::unordered_map<std::string, Channel, Hash, std::equal_to<>>;

  asio::awaitable<void> connect();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> watch();
  void send(Command command, std::string_view channel);
  void flush();
  std::expected<void, Error> on_reply(const redisReply& reply);
  void on_message(PushMessage& message);
  std::expected<void, Error> on_confirmed(Command command, std::string_view channel);
  std::expected<void, Error> on_refused(const Error& error);
  void on_subscribed(Channels::iterator channel);
  void unsubscribe(Channels::iterator channel);

  Strand strand_;
  Config config_;
  Options options_;
  asio::ip::tcp::socket socket_;
  ReplyReader reader_;
  bool connected_ = false;
  std::optional<Error> failed_;

  std::string out_;      // commands not written yet
  std::string writing_;  // the write in progress
  bool write_busy_ = false;
  std::deque<Pending> pending_;  // sent or queued, awaiting replies in order
  Channels channels_;

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_read_;
  std::chrono::steady_clock::time_point last_progress_;  // reply read, or first command sent
};

}  // namespace velmora::redis::detail
