/*
 * Each frame is weighed once, and that number serves both the queue's limit and the connection's
 * account. send() charges and refunds by itself, while callers of charge_within_budget() must pass
 * the frame to send_charged() or release() it.
 */
#include "agent_server/src/v2/tunnel/to_agent_queue.h"

namespace velmora_agent_server::v2::tunnel {

namespace {

// The encoded size is what the frame becomes on its way to the agent, and about what its
// decoded form takes in memory.
QueuedFrame weighed(agentpb::TunnelServerToAgent frame) {
  // Measured before the move below, which would leave nothing reliable to measure.
  const std::size_t bytes = frame.encoded_len();
  return QueuedFrame{std::move(frame), bytes};
}

}  // namespace

std::pair<ToAgentSender, ToAgentReceiver> make_to_agent_queue() {
  return ::velmora::async::make_queue<QueuedFrame>(
      {.items = TO_AGENT_QUEUE_CAPACITY, .weight = TO_AGENT_QUEUE_BYTES},
      [](const QueuedFrame& queued) { return queued.bytes; });
}

asio::awaitable<ToAgent::Result> ToAgent::send(agentpb::TunnelServerToAgent frame) {
  QueuedFrame queued = weighed(std::move(frame));
  if (account_) account_->charge(queued.bytes);
  auto sent = co_await send_charged(std::move(queued));
  if (sent) co_return Result();
  // The failed send hands the frame back with its bytes unchanged, so the refund equals the
  // charge.
  release(sent.error().item);
  co_return std::unexpected(sent.error().reason);
}

std::optional<QueuedFrame> ToAgent::charge_within_budget(agentpb::TunnelServerToAgent frame) {
  QueuedFrame queued = weighed(std::move(frame));
  // A refusal leaves nothing charged, so the caller has nothing to release; without an account no
  // budget applies.
  if (account_ && !account_->try_charge(queued.bytes)) return std::nullopt;
  return queued;
}

asio::awaitable<std::expected<void, ::velmora::async::SendError<QueuedFrame>>>
ToAgent::send_charged(QueuedFrame frame) {
  co_return co_await sender_.send(std::move(frame));
}

void ToAgent::release(const QueuedFrame& frame) {
  if (account_ && frame.bytes > 0) account_->release(frame.bytes);
}

}  // namespace velmora_agent_server::v2::tunnel
