// keep_alive_task: a heartbeat (an empty NoopRequest with a fresh id) every 5 seconds, the
// first at once. Ticks that fall due while a heartbeat waits for room in the queue are not
// dropped: they come back to back once room returns, each heartbeat with a new id. The
// tunnel's close cancels the wait for a tick, so the task ends with its tunnel, not up to a
// period later.

#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "agent_server/src/v2/tunnel/tunnel.h"
#include "platform/async/interval.h"
#include "platform/log/logger.h"

namespace velmora_agent_server::v2::tunnel {

namespace {
constexpr std::chrono::seconds kHeartbeatPeriod{5};
}  // namespace

asio::awaitable<void> keep_alive_task(SharedClosed tunnel_closed,
                                      MessageIdCounter message_id_counter, ToAgent to_agent) {
  auto loop = co_await asio::this_coro::executor;
  auto interval = std::make_shared<::velmora::async::Interval>(loop, kHeartbeatPeriod);
  // The close cancels the wait for the next tick: cheaper per tunnel than racing each wait.
  tunnel_closed->on_close([weak = std::weak_ptr<::velmora::async::Interval>(interval)] {
    if (auto ticking = weak.lock()) ticking->cancel();
  });
  for (;;) {
    if (tunnel_closed->closed_here()) break;
    auto due = co_await interval->tick();
    if (!due) break;
    if (co_await tunnel_closed->is_set()) break;
    agentpb::TunnelServerToAgent heartbeat;
    heartbeat.id = message_id_counter->fetch_add(1);
    heartbeat.message_type.set_noop_request();
    auto sent = co_await to_agent.send(std::move(heartbeat));
    if (!sent) {
      ::velmora::log::debug(kTarget, "Failed sending heartbeat",
                            {{"e", ::velmora::async::to_string(sent.error())}});
      break;
    }
  }
  to_agent.reset();
  co_await tunnel_closed->set("Terminating keep-alive task");
}

}  // namespace velmora_agent_server::v2::tunnel
