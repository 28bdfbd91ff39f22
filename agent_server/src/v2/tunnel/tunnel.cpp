#include "agent_server/src/v2/tunnel/tunnel.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "agent_server/src/v2/metadata.h"
#include "platform/async/spawn.h"
#include "platform/log/logger.h"

namespace velmora_agent_server::v2 {

namespace tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;
using Item = std::optional<std::expected<agentpb::TunnelServerToAgent, Status>>;

// The queue's frames, ending with OK once every task has let go of its sender, or as soon as
// the tunnel has closed: the agent is not left with an open stream that nothing feeds any more
// (a subscription that waits for messages would otherwise hold it open).
class ResponseStream final : public ReplyStream<agentpb::TunnelServerToAgent> {
 public:
  ResponseStream(ToAgentReceiver receiver, SharedClosed tunnel_closed, Account account,
                 std::function<void()> finish_reply)
      : receiver_(std::make_shared<ToAgentReceiver>(std::move(receiver))),
        tunnel_closed_(std::move(tunnel_closed)),
        account_(std::move(account)),
        waiting_(std::make_shared<bool>(false)) {
    // When the tunnel closes the reply may be waiting on the agent's transport rather than
    // here: an agent that stopped reading. The queue is closed at once all the same, so that
    // its blocked senders end; and such a reply ends now, dropping what it still holds,
    // rather than keeping a frame or two of megabytes for as long as the agent stays.
    tunnel_closed_->on_close([receiver = std::weak_ptr<ToAgentReceiver>(receiver_),
                              waiting = std::weak_ptr<bool>(waiting_),
                              finish_reply = std::move(finish_reply)] {
      if (auto queue = receiver.lock()) queue->close();
      auto here = waiting.lock();
      if (here && !*here && finish_reply) finish_reply();
    });
  }
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  ~ResponseStream() override {
    // The reply is gone (the agent left, or the call ended): so is the tunnel. Its live work
    // (keep-alive, binding, subscriptions) stops now rather than at the next heartbeat; what
    // the agent sent before it left is still handled.
    tunnel_closed_->set_soon();
    // Frames the agent will never get give their charge back.
    receiver_->close();
    while (auto queued = receiver_->try_receive()) {
      if (!*queued) break;
      release_taken(account_, **queued);
    }
  }

  asio::awaitable<Item> next() override {
    if (!closing_) {
      if (auto queued = receiver_->try_receive()) co_return take(std::move(*queued));
      // The receive keeps what it got even when the close wins the race: a frame handed to it
      // in the turn the tunnel closed has left the queue, and would otherwise be lost with its
      // charge still held on the connection.
      std::optional<ToAgentReceiver::Result> received;
      auto receiving = receive_into(received);
      auto closed = tunnel_closed_->wait();
      auto race = std::move(receiving) || std::move(closed);
      *waiting_ = true;
      co_await std::move(race);
      *waiting_ = false;
      if (received) co_return take(std::move(*received));
      // Closed: refuse further frames and hand over only those already queued.
      closing_ = true;
      receiver_->close();
    }
    if (auto queued = receiver_->try_receive()) co_return take(std::move(*queued));
    co_return std::nullopt;
  }

 private:
  // The next frame or the queue's end into `out`; nothing when cancelled (which loses no frame).
  asio::awaitable<void> receive_into(std::optional<ToAgentReceiver::Result>& out) {
    auto received = co_await receiver_->receive();
    if (!received && received.error() == ::velmora::async::Error::kCanceled) co_return;
    out = std::move(received);
  }

  Item take(ToAgentReceiver::Result received) {
    if (!received) return std::nullopt;  // every sender is gone
    release_taken(account_, *received);
    return std::move(received->frame);
  }

  std::shared_ptr<ToAgentReceiver> receiver_;
  SharedClosed tunnel_closed_;
  Account account_;
  // True while the reply waits here for a frame, not on the agent's transport.
  std::shared_ptr<bool> waiting_;
  bool closing_ = false;
};

}  // namespace

TunnelFrameStream make_response_stream(ToAgentReceiver receiver, SharedClosed tunnel_closed,
                                       Account account, std::function<void()> finish_reply) {
  return std::make_unique<ResponseStream>(std::move(receiver), std::move(tunnel_closed),
                                          std::move(account), std::move(finish_reply));
}

asio::awaitable<Result<TunnelFrameStream>> handle(const AgentGrpcServerV2& state,
                                                  Request<std::unique_ptr<TunnelInbound>> request) {
  ::velmora::log::trace(kTarget, "handle()");
  auto caller = co_await metadata::get_current_user_id(state, request);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  if (!*caller) {
    co_return std::unexpected(Status(::velmora::grpc::Code::kUnauthenticated,
                                     std::string(metadata::AUTHORIZATION_REQUIRED)));
  }

  // The tasks run on the loop of the agent's connection: heartbeats and ping answers reach
  // the response stream without a hand-over between threads.
  auto loop = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_to_agent_queue();
  Account account = request.message->memory_account();
  ToAgent to_agent(std::move(sender), account);
  auto tunnel_closed = TunnelClosed::create(loop);
  auto response = make_response_stream(std::move(receiver), tunnel_closed, account,
                                       request.message->reply_finisher());
  ::velmora::async::spawn_detached(
      loop, keep_alive_task(tunnel_closed, state.message_id_counter(), to_agent), kTarget);
  ::velmora::async::spawn_detached(
      loop,
      message_handler_task(tunnel_closed, state.message_id_counter(), state.redis_client(),
                           to_agent, state.store_channel(), std::move(request.message),
                           std::move(**caller)),
      kTarget);
  to_agent.reset();
  co_return Response<TunnelFrameStream>(std::move(response));
}

}  // namespace tunnel

asio::awaitable<Result<TunnelFrameStream>> AgentGrpcServerV2::tunnel(
    Request<std::unique_ptr<TunnelInbound>> request) {
  return tunnel::handle(*this, std::move(request));
}

}  // namespace velmora_agent_server::v2
