#pragma once
// `to_agent_queue`: the frames waiting for the agent, between the tunnel's tasks and its
// response stream. It holds at most 10 frames and 4 MiB of them (a frame weighs its encoded
// size); a sender waits while it is full. What it holds is charged to the agent's connection
// from the moment a frame is queued until the response stream takes it, so a connection whose
// agent stops reading has its tunnels' frames counted against its budget.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "agent_server/src/v2/agent.h"
#include "platform/async/memory_account.h"
#include "platform/async/queue.h"

namespace velmora_agent_server::v2::tunnel {

inline constexpr std::size_t TO_AGENT_QUEUE_CAPACITY = 10;
inline constexpr std::size_t TO_AGENT_QUEUE_BYTES = std::size_t{4} << 20;

// A frame and the bytes charged for it.
struct QueuedFrame {
  agentpb::TunnelServerToAgent frame;
  std::size_t bytes = 0;
};

using ToAgentSender = ::velmora::async::Sender<QueuedFrame>;
using ToAgentReceiver = ::velmora::async::Receiver<QueuedFrame>;
using Account = std::shared_ptr<::velmora::async::MemoryAccount>;

std::pair<ToAgentSender, ToAgentReceiver> make_to_agent_queue();

// One task's sending end: every frame is charged before it is queued and given back when
// it cannot be. Used on the loop of the agent's connection.
class ToAgent {
 public:
  using Result = std::expected<void, ::velmora::async::Error>;

  ToAgent(ToAgentSender sender, Account account)
      : sender_(std::move(sender)), account_(std::move(account)) {}

  // A frame the server originates (heartbeats, ping answers, inventory requests): small and
  // few, so it is charged whether or not it fits the budget. Waits while the queue is full.
  asio::awaitable<Result> send(agentpb::TunnelServerToAgent frame);

  // A relayed frame, charged only when it fits the connection's budget; nothing when it
  // does not (the agent has fallen too far behind).
  std::optional<QueuedFrame> charge_within_budget(agentpb::TunnelServerToAgent frame);
  // Queues a charged frame, waiting while the queue is full; a frame that cannot be queued
  // comes back, still charged, with the reason.
  asio::awaitable<std::expected<void, ::velmora::async::SendError<QueuedFrame>>> send_charged(
      QueuedFrame frame);
  // Queues a charged frame if there is room now (kFull otherwise).
  std::expected<void, ::velmora::async::SendError<QueuedFrame>> try_send_charged(
      QueuedFrame frame) {
    return sender_.try_send(std::move(frame));
  }
  // Gives back the charge of a frame that will not be queued.
  void release(const QueuedFrame& frame);

  const Account& account() const { return account_; }
  // Stops being a sender now.
  void reset() { sender_.reset(); }

 private:
  ToAgentSender sender_;
  Account account_;
};

// The receiving side's half of the charge: the frame leaves the queue for the reply.
inline void release_taken(const Account& account, const QueuedFrame& frame) {
  if (account && frame.bytes > 0) account->release(frame.bytes);
}

}  // namespace velmora_agent_server::v2::tunnel
