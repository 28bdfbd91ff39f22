#include "agent_server/src/v2/tunnel/to_agent_queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <string>

#include "agent_server/src/v2/tunnel/tunnel.h"
#include "platform/async/completion.h"
#include "tests/support/counting_account.h"
#include "tests/support/test_loop.h"

namespace velmora_agent_server::v2::tunnel {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::TestLoop;

using ::velmora::testing::CountingAccount;

using ToAgentItem = std::optional<std::expected<agentpb::TunnelServerToAgent, Status>>;

agentpb::TunnelServerToAgent relayed(std::size_t bytes, std::uint64_t id = 1) {
  agentpb::TunnelServerToAgent frame;
  frame.id = id;
  frame.message_type.set_run_lambda_request().lambda_id = std::string(bytes, 'x');
  return frame;
}

// How many frames of `bytes` the queue takes before a sender would wait, by count and by
// weight; a frame heavier than the whole bound still passes into an empty queue.
TEST(ToAgentQueueTest, HoldsTenFramesAndFourMebibytes) {
  struct Case {
    std::size_t frame_bytes;
    int taken;
  };
  const Case cases[] = {
      {16, 10},
      {600 << 10, 6},
      {1 << 20, 3},
      {5 << 20, 1},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = make_to_agent_queue();
    ToAgent to_agent(std::move(sender), nullptr);
    int taken = 0;
    for (;;) {
      auto frame = to_agent.charge_within_budget(relayed(c.frame_bytes));
      ASSERT_TRUE(frame);
      if (!to_agent.try_send_charged(std::move(*frame))) break;
      ++taken;
    }
    EXPECT_EQ(taken, c.taken) << c.frame_bytes << " bytes a frame";
  }
}

struct Tunnel {
  explicit Tunnel(TestLoop& loop, std::size_t budget = std::size_t{64} << 20)
      : account(std::make_shared<CountingAccount>(budget)),
        closed(TunnelClosed::create(loop.executor())) {
    auto [sender, receiver] = make_to_agent_queue();
    to_agent.emplace(std::move(sender), account);
    stream =
        make_response_stream(std::move(receiver), closed, account, [this] { ++replies_finished; });
  }

  int replies_finished = 0;
  std::shared_ptr<CountingAccount> account;
  SharedClosed closed;
  std::optional<ToAgent> to_agent;
  TunnelFrameStream stream;
};

// Charges follow the frames: held while queued, given back as the response stream takes
// each one, and given back for the frames left when the stream goes without them.
TEST(ToAgentQueueTest, ChargesAreHeldWhileQueuedAndGivenBackAsFramesLeave) {
  TestLoop loop;
  Tunnel tunnel(loop);
  for (std::uint64_t id = 1; id <= 4; ++id) {
    auto sent = loop.run(tunnel.to_agent->send(relayed(1000, id)));
    ASSERT_TRUE(sent);
  }
  const std::size_t four = tunnel.account->held();
  EXPECT_GE(four, 4000u);

  auto first = loop.run(tunnel.stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, 1u);
  EXPECT_EQ(tunnel.account->held(), four / 4 * 3);

  tunnel.stream.reset();
  EXPECT_EQ(tunnel.account->held(), 0u);
}

// A relayed frame past the connection's budget is refused before it is queued; the frames
// the server originates are counted all the same.
TEST(ToAgentQueueTest, RelayedFramesStopAtTheBudget) {
  TestLoop loop;
  Tunnel tunnel(loop, 2500);
  auto first = tunnel.to_agent->charge_within_budget(relayed(1000));
  auto second = tunnel.to_agent->charge_within_budget(relayed(1000));
  auto third = tunnel.to_agent->charge_within_budget(relayed(1000));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(third);
  tunnel.to_agent->release(*first);
  tunnel.to_agent->release(*second);
  EXPECT_EQ(tunnel.account->held(), 0u);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.run(tunnel.to_agent->send(relayed(1000))));
  EXPECT_GT(tunnel.account->held(), 4000u);
}

// An agent that stopped reading: a sender waits on the full queue. Closing the tunnel must
// end that wait (the task would otherwise never end), without anyone asking the stream for
// its next frame, and the refused frame's charge goes back.
TEST(ToAgentQueueTest, ClosingTheTunnelFailsASenderWaitingForRoom) {
  TestLoop loop;
  Tunnel tunnel(loop);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(loop.run(tunnel.to_agent->send(relayed(100))));
  const std::size_t queued = tunnel.account->held();
  auto waiting = loop.start(tunnel.to_agent->send(relayed(100)));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  loop.start(tunnel.closed->set()).get();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto sent = waiting.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ::velmora::async::Error::kClosed);
  EXPECT_EQ(tunnel.account->held(), queued);

  // The frames queued before the close still reach the agent, then the stream ends.
  int delivered = 0;
  while (true) {
    auto next = loop.run(tunnel.stream->next());
    if (!next) break;
    ++delivered;
  }
  EXPECT_EQ(delivered, 10);
  EXPECT_EQ(tunnel.account->held(), 0u);
}

// The reply is ended from outside only when the tunnel closes while the reply is not waiting
// here for a frame, that is while it waits on the agent's transport; a reply waiting here
// ends by itself once the queue is drained.
TEST(ToAgentQueueTest, AClosingTunnelEndsAReplyStuckOnTheTransport) {
  for (const bool waiting_here : {true, false}) {
    SCOPED_TRACE(waiting_here ? "waiting for a frame" : "waiting on the transport");
    TestLoop loop;
    Tunnel tunnel(loop);
    std::future<ToAgentItem> next;
    if (waiting_here) {
      next = loop.start(tunnel.stream->next());
      EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    }
    loop.start(tunnel.closed->set()).get();
    loop.settle();
    EXPECT_EQ(tunnel.replies_finished, waiting_here ? 0 : 1);
    if (waiting_here) {
      ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
      EXPECT_FALSE(next.get());
    }
  }
}

// A frame handed to the stream's waiting receive in the turn the tunnel closes, the close
// resuming the stream first (the hand-over is held back by a completion batch on another
// thread): the frame has left the queue, so it must still reach the agent, and its charge
// must go back rather than stay on the connection for good.
TEST(ToAgentQueueTest, AFrameHandedOverAsTheTunnelClosesStillReachesTheAgent) {
  TestLoop loop;
  Tunnel tunnel(loop);
  auto next = loop.start(tunnel.stream->next());
  loop.settle();
  ASSERT_EQ(next.wait_for(0ms), std::future_status::timeout);
  auto frame = tunnel.to_agent->charge_within_budget(relayed(1000, 7));
  ASSERT_TRUE(frame);
  {
    ::velmora::async::CompletionBatch batch;
    ASSERT_TRUE(tunnel.to_agent->try_send_charged(std::move(*frame)));
    loop.start(tunnel.closed->set()).get();
  }
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  auto got = next.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, 7u);
  EXPECT_FALSE(loop.run(tunnel.stream->next()));
  EXPECT_EQ(tunnel.account->held(), 0u);
}

}  // namespace
}  // namespace velmora_agent_server::v2::tunnel
