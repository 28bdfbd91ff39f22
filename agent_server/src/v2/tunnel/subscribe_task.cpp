// subscribe_task: forwards every frame published on one device's outbox channel to the
// agent, as published (the publisher gave it its id). Its first failure closes the tunnel;
// and it ends as soon as the tunnel has closed, dropping its subscription (the channel is
// unsubscribed when no other tunnel on the loop listens to it), rather than holding it until
// the next frame is published for a device whose agent is gone.
//
// While a frame waits for room in the tunnel's queue (an agent that reads slowly) the task
// keeps listening: messages that arrive meanwhile wait in a backlog of at most 128 messages
// and 8 MiB (an empty backlog takes one message of any size), charged to the agent's
// connection. Past either bound, or past the connection's budget, the agent has fallen behind
// and the task ends as it does when the subscription itself reports lost messages. Listening
// while a send waits is what notices an agent that stopped reading at all: a task that only
// waited for room would never see anything fall behind, and would hold its tunnel and
// everything buffered for it for good.

#include <asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "agent_server/src/v2/tunnel/tunnel.h"
#include "platform/grpc/memory_trimmer.h"
#include "platform/log/logger.h"
#include "platform/text/utf8.h"

namespace velmora_agent_server::v2::tunnel {

namespace {

namespace log = ::velmora::log;
using namespace asio::experimental::awaitable_operators;
using ::velmora::redis::ErrorKind;

constexpr std::size_t kBacklogMessages = 128;
constexpr std::size_t kBacklogBytes = std::size_t{8} << 20;

class Forwarder {
 public:
  Forwarder(::velmora::redis::Subscription& subscription, ToAgent& to_agent,
            SharedClosed& tunnel_closed)
      : subscription_(subscription), to_agent_(to_agent), tunnel_closed_(tunnel_closed) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  ~Forwarder() {
    for (const auto& message : backlog_) release_message(message);
    if (waiting_) to_agent_.release(*waiting_);
  }

  // True once the task ended because its agent fell behind.
  bool fell_behind() const { return fell_behind_; }

  // Forwards until the first failure or the tunnel's close.
  asio::awaitable<void> run() {
    for (;;) {
      if (!waiting_) {
        if (backlog_.empty()) {
          // The subscription ended and what it delivered has been forwarded.
          if (!listening_) co_return;
          auto receiving = listen();
          auto closing = tunnel_closed_->wait();
          auto race = std::move(receiving) || std::move(closing);
          auto first = co_await std::move(race);
          if (stop_ || first.index() == 1) co_return;
          continue;
        }
        if (!take_next()) co_return;
      }
      co_await deliver();
      if (stop_) co_return;
    }
  }

 private:
  // The oldest message of the backlog as a frame, charged. False when the task must end.
  bool take_next() {
    auto message = std::move(backlog_.front());
    backlog_.pop_front();
    release_message(message);
    const std::string& payload = *message.payload;
    if (!::velmora::text::valid_utf8(payload)) {
      log::error(kTarget, "Failed accessing subscription item payload");
      return false;
    }
    auto frame = agentpb::TunnelServerToAgent::deserialize(payload);
    if (!frame) {
      log::error(kTarget, "Failed decoding subscription item payload", {{"e", frame.error()}});
      return false;
    }
    // A frame past the connection's budget: its agent has fallen too far behind.
    waiting_ = to_agent_.charge_within_budget(std::move(*frame));
    fell_behind_ = !waiting_;
    return waiting_.has_value();
  }

  // Sends the waiting frame, listening to the subscription and the tunnel's close while the
  // queue is full. Each branch records its own outcome: a branch that completes as another
  // wins still has its effect (a message received is kept, a frame sent is gone).
  asio::awaitable<void> deliver() {
    // Room now: no race to set up.
    auto now = to_agent_.try_send_charged(std::move(*waiting_));
    if (now) {
      waiting_.reset();
      co_return;
    }
    waiting_ = std::move(now.error().item);
    if (now.error().reason != ::velmora::async::Error::kFull) {
      forwarding_failed(now.error().reason);
      co_return;
    }
    auto sending = send();
    auto closing = tunnel_closed_->wait();
    // The tunnel closed while the frame waited: the frame is not delivered.
    if (listening_) {
      auto receiving = listen();
      auto race = std::move(sending) || std::move(receiving) || std::move(closing);
      auto first = co_await std::move(race);
      if (first.index() == 2) stop_ = true;
    } else {
      auto race = std::move(sending) || std::move(closing);
      auto first = co_await std::move(race);
      if (first.index() == 1) stop_ = true;
    }
  }

  asio::awaitable<void> send() {
    auto sent = co_await to_agent_.send_charged(std::move(*waiting_));
    if (sent) {
      waiting_.reset();
      co_return;
    }
    waiting_ = std::move(sent.error().item);
    if (sent.error().reason == ::velmora::async::Error::kCanceled) co_return;
    forwarding_failed(sent.error().reason);
  }

  void forwarding_failed(::velmora::async::Error reason) {
    log::error(kTarget, "Failed forwarding subscription item message to agent",
               {{"e", ::velmora::async::to_string(reason)}});
    stop_ = true;
  }

  asio::awaitable<void> listen() {
    auto received = co_await subscription_.receive();
    if (received) {
      keep(std::move(*received));
      co_return;
    }
    switch (received.error().kind()) {
      case ErrorKind::kCanceled:
        break;
      case ErrorKind::kClosed:
        // The connection is gone: what was received is still forwarded, then the task ends.
        listening_ = false;
        break;
      default:
        // Messages were lost: the agent's stream would have a gap.
        stop_ = fell_behind_ = true;
        break;
    }
  }

  void keep(::velmora::redis::Message message) {
    const std::size_t bytes = message.payload->size();
    // An empty backlog takes one message of any size (a relayed frame's text can be several
    // times its encoded size); the bounds are for what piles up behind it.
    const bool fits = backlog_.empty() || (backlog_.size() < kBacklogMessages &&
                                           backlog_bytes_ + bytes <= kBacklogBytes);
    if (!fits || (to_agent_.account() && !to_agent_.account()->try_charge(bytes))) {
      stop_ = fell_behind_ = true;
      return;
    }
    backlog_bytes_ += bytes;
    backlog_.push_back(std::move(message));
  }

  void release_message(const ::velmora::redis::Message& message) {
    const std::size_t bytes = message.payload->size();
    backlog_bytes_ -= bytes;
    if (to_agent_.account()) to_agent_.account()->release(bytes);
  }

  ::velmora::redis::Subscription& subscription_;
  ToAgent& to_agent_;
  SharedClosed& tunnel_closed_;
  std::deque<::velmora::redis::Message> backlog_;
  std::size_t backlog_bytes_ = 0;
  std::optional<QueuedFrame> waiting_;
  bool listening_ = true;
  bool stop_ = false;
  bool fell_behind_ = false;
};

}  // namespace

asio::awaitable<void> subscribe_task(::velmora::redis::Subscription subscription, ToAgent to_agent,
                                     SharedClosed tunnel_closed) {
  log::trace(kTarget, "Spawning subscribe task");
  bool fell_behind = false;
  {
    Forwarder forwarder(subscription, to_agent, tunnel_closed);
    co_await forwarder.run();
    fell_behind = forwarder.fell_behind();
  }
  // What a stalled agent had buffered, megabytes of it, has just been freed: it goes back to
  // the system rather than staying resident until the next large release.
  if (fell_behind) ::velmora::grpc::return_freed_memory();
  to_agent.reset();
  co_await tunnel_closed->set("Terminating subscribe task");
  // The subscription goes with the frame.
}

}  // namespace velmora_agent_server::v2::tunnel
