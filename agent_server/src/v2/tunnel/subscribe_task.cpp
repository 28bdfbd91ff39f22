// subscribe_task: forwards every frame published on one device's outbox channel to the
// agent, as published (the publisher gave it its id). Its first failure closes the tunnel;
// and it ends as soon as the tunnel has closed, dropping its subscription (the channel is
// unsubscribed when no other tunnel on the loop listens to it), rather than holding it until
// the next frame is published for a device whose agent is gone.

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "agent_server/src/v2/tunnel/tunnel.h"
#include "platform/log/logger.h"
#include "platform/text/utf8.h"

namespace velmora_agent_server::v2::tunnel {

namespace log = ::velmora::log;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> subscribe_task(::velmora::redis::Subscription subscription,
                                     ToAgentSender to_agent, SharedClosed tunnel_closed) {
  log::trace(kTarget, "Spawning subscribe task");
  for (;;) {
    // Named first: g++ 12 may destroy a temporary built inside a co_await twice.
    auto received = subscription.receive();
    auto closing = tunnel_closed->wait();
    auto race = std::move(received) || std::move(closing);
    auto next = co_await std::move(race);
    if (next.index() == 1) break;  // the tunnel has closed
    auto& message = std::get<0>(next);
    // A closed stream or a subscription that fell behind end the task without a line.
    if (!message) break;
    const std::string& payload = *message->payload;
    if (!::velmora::text::valid_utf8(payload)) {
      log::error(kTarget, "Failed accessing subscription item payload");
      break;
    }
    auto frame = agentpb::TunnelServerToAgent::deserialize(payload);
    if (!frame) {
      log::error(kTarget, "Failed decoding subscription item payload", {{"e", frame.error()}});
      break;
    }
    auto sent = co_await to_agent.send(std::move(*frame));
    if (!sent) {
      log::error(kTarget, "Failed forwarding subscription item message to agent",
                 {{"e", ::velmora::async::to_string(sent.error().reason)}});
      break;
    }
  }
  to_agent.reset();
  co_await tunnel_closed->set("Terminating subscribe task");
  // The subscription goes with the frame.
}

}  // namespace velmora_agent_server::v2::tunnel
