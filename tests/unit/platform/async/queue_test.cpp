// The bounded many-sender queue: limits, sender counting, the receiver's end, cancellation,
// and senders on other loops.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/queue.h"
#include "tests/support/test_loop.h"

namespace velmora::async {
namespace {

using Loop = ::velmora::testing::TestLoop;

// Weighs a string by its length, so that a case can set an item's weight through its size: 16
// characters fill a weight limit of 16.
std::function<std::size_t(const std::string&)> by_length() {
  return [](const std::string& s) { return s.size(); };
}

// Nothing is received here, so the accepted items pile up until a limit refuses one. With a weight
// limit of 16, sizes 8 and 8 fill it and 1 more would make 17. A size of 20 is taken only because
// the queue is empty, and the 1 after it is refused. After 16, a size of 0 still adds nothing and
// passes.
TEST(Queue, TrySendStopsAtTheItemOrWeightLimit) {
  struct Case {
    const char* name;
    // The item limit comes first, then the weight limit; a weight limit of 0 means there is none.
    QueueLimits limits;
    std::vector<std::size_t> sizes;
    std::size_t accepted;  // how many try_send takes before kFull
  };
  const Case cases[] = {
      {"item limit", {2, 0}, {1, 1, 1}, 2},
      {"without a weight limit sizes do not count", {3, 0}, {100, 100, 100, 100}, 3},
      {"weight limit", {128, 16}, {8, 8, 1}, 2},
      {"an item that does not fit waits", {128, 16}, {10, 10}, 1},
      {"one item heavier than the limit passes alone", {128, 16}, {20, 1}, 1},
      {"the item limit holds below the weight limit", {3, 16}, {1, 1, 1, 1}, 3},
      {"a zero-weight item fits a full weight", {128, 16}, {16, 0, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rx is never read but has to stay alive: with the receiver gone, sends would fail with
    // kClosed instead of kFull.
    auto [tx, rx] = make_queue<std::string>(c.limits, by_length());
    std::size_t accepted = 0;
    for (std::size_t size : c.sizes) {
      auto sent = tx.try_send(std::string(size, 'x'));
      if (!sent) {
        EXPECT_EQ(sent.error().reason, Error::kFull);
        EXPECT_EQ(sent.error().item.size(), size);  // handed back whole
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST(Queue, TheReceiverSeesTheEndOnlyWhenTheLastSenderIsGone) {
  struct Case {
    const char* name;
    int copies;          // extra senders made from the first
    bool drop_all;       // every sender dropped, or all but one
    std::size_t queued;  // items sent before the drops
    bool end_expected;
  };
  const Case cases[] = {
      {"the only sender dropped", 0, true, 0, true},
      {"queued items come before the end", 0, true, 2, true},
      {"copies keep the stream open", 2, false, 1, false},
      {"the last copy ends it", 2, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_queue<int>({8, 0});
    std::vector<Sender<int>> senders{tx};
    // The vector now holds a copy. Without this reset tx would count as one more live sender, and
    // the end would never come in the rows that expect it.
    tx.reset();
    for (int i = 0; i < c.copies; ++i) senders.push_back(senders.front());
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(senders.front().try_send(int(i)));
    if (c.drop_all) {
      senders.clear();
    } else {
      // Keeps the first sender alone, enough to hold the stream open.
      senders.erase(senders.begin() + 1, senders.end());
    }
    std::vector<Receiver<int>::Result> got;
    // Records each result, the final error included, and stops after that error. The got vector
    // therefore holds the items followed by at most one end.
    auto drain = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await rx.receive();
        got.push_back(item);
        if (!got.back()) co_return;
      }
    };
    asio::co_spawn(io, drain(), asio::detached);
    io.poll();
    // Guards the indexing below. In the row with two queued items, got must be 0, 1 and then
    // kClosed, three entries in all.
    ASSERT_GE(got.size(), c.queued);
    for (std::size_t i = 0; i < c.queued; ++i) EXPECT_EQ(got[i], int(i));
    if (c.end_expected) {
      ASSERT_EQ(got.size(), c.queued + 1);
      EXPECT_EQ(got.back(), std::unexpected(Error::kClosed));
    } else {
      EXPECT_EQ(got.size(), c.queued);  // still waiting
      // Dropping the last sender must wake the receive that is already waiting, not just affect
      // later ones.
      senders.clear();
      io.poll();
      EXPECT_EQ(got.back(), std::unexpected(Error::kClosed));
    }
  }
}

// A sender blocked on a full queue, and what ends its wait.
TEST(Queue, ABlockedSenderIsAdmittedOrGetsItsItemBack) {
  enum class Then { kReceive, kDropReceiver, kCloseReceiver, kCancel };
  struct Case {
    const char* name;
    Then then;
    std::optional<Error> failure;  // of the blocked send
  };
  const Case cases[] = {
      {"a receive makes room", Then::kReceive, std::nullopt},
      {"the receiver dropped", Then::kDropReceiver, Error::kClosed},
      {"the receiver closed", Then::kCloseReceiver, Error::kClosed},
      {"the send cancelled", Then::kCancel, Error::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Room for one item and no weight limit, so "first" fills the queue and "second" has to wait.
    auto [tx, rx_value] = make_queue<std::string>({1, 0});
    // Held by pointer so that one case can destroy the receiver at a chosen moment.
    auto rx = std::make_unique<Receiver<std::string>>(std::move(rx_value));
    ASSERT_TRUE(tx.try_send("first"));
    std::optional<Sender<std::string>::Result> sent;
    asio::cancellation_signal cancel;
    auto blocked = [&]() -> asio::awaitable<void> { sent = co_await tx.send("second"); };
    asio::co_spawn(io, blocked(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    ASSERT_FALSE(sent.has_value());
    // A new send may not overtake the blocked one.
    EXPECT_EQ(tx.try_send("third").error().reason, Error::kFull);
    switch (c.then) {
      case Then::kReceive:
        // try_receive has two layers: an empty optional means nothing is there now, while a filled
        // one holds an item or an error.
        EXPECT_EQ(rx->try_receive(), std::optional(Receiver<std::string>::Result("first")));
        break;
      case Then::kDropReceiver:
        rx.reset();
        break;
      case Then::kCloseReceiver:
        rx->close();
        break;
      case Then::kCancel:
        cancel.emit(asio::cancellation_type::terminal);
        break;
    }
    io.poll();
    ASSERT_TRUE(sent.has_value());
    if (!c.failure) {
      EXPECT_TRUE(sent->has_value());
      // The blocked item took the place that "first" left.
      EXPECT_EQ(rx->try_receive(), std::optional(Receiver<std::string>::Result("second")));
      continue;
    }
    ASSERT_FALSE(sent->has_value());
    EXPECT_EQ(sent->error().reason, *c.failure);
    EXPECT_EQ(sent->error().item, "second");
    if (c.then == Then::kCancel) {
      // The cancelled item never entered the queue; the queued one is still there.
      EXPECT_EQ(rx->try_receive(), std::optional(Receiver<std::string>::Result("first")));
      EXPECT_FALSE(rx->try_receive().has_value());
    } else {
      // Before the switch the same kind of call gave kFull; with the receiver gone or closed the
      // reason has to be kClosed, so that a sender does not wait for room that will never come.
      EXPECT_EQ(tx.try_send("later").error().reason, Error::kClosed);
      EXPECT_TRUE(tx.closed());
    }
  }
}

TEST(Queue, BlockedSendersAreAdmittedInTheOrderTheyCame) {
  asio::io_context io;
  // Two items and a weight of 10. After the first item leaves, "bbbbb" and "c" fit together: two
  // items weighing 6.
  auto [tx, rx] = make_queue<std::string>({2, 10}, by_length());
  ASSERT_TRUE(tx.try_send("aaaaaaaa"));  // weight 8 of 10
  std::vector<std::string> order;
  // Each coroutine sends through its own copy of the sender. The name is copied first because the
  // item is moved into the send.
  auto send = [&](std::string item) -> asio::awaitable<void> {
    auto sender = tx;
    std::string name = item;
    auto sent = co_await sender.send(std::move(item));
    if (sent) order.push_back(name);
  };
  // "bbbbb" does not fit next to the first; "c" would, but must not overtake it.
  asio::co_spawn(io, send("bbbbb"), asio::detached);
  // Beside the queued 8, "bbbbb" would make 13 and must wait, while "c" would make only 9. It
  // still has to wait, or a run of small items could hold back a large one for ever.
  asio::co_spawn(io, send("c"), asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(rx.try_receive(), std::optional(Receiver<std::string>::Result("aaaaaaaa")));
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"bbbbb", "c"}));
}

// The item is sent after the cancellation but before the loop runs again, while the receive has
// been cancelled and its coroutine has not yet resumed. The receive must still report kCanceled,
// and the item must stay in the queue for the next receive.
TEST(Queue, ACancelledReceiveLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  asio::cancellation_signal cancel;
  std::optional<Receiver<int>::Result> first;
  auto receive = [&]() -> asio::awaitable<void> { first = co_await rx.receive(); };
  asio::co_spawn(io, receive(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(tx.try_send(1));
  io.poll();
  EXPECT_EQ(first, std::optional(Receiver<int>::Result(std::unexpected(Error::kCanceled))));
  EXPECT_EQ(rx.try_receive(), std::optional(Receiver<int>::Result(1)));
}

// Senders on several loops, the receiver on its own: every item arrives once, in each
// sender's order, and the end comes after the last.
TEST(Queue, SendersOnOtherLoopsReachTheReceiverInOrder) {
  constexpr int kLoops = 3;
  constexpr int kSendersPerLoop = 4;
  constexpr int kItems = 500;
  Loop receiver_loop;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<Loop>());

  // Twelve senders push 6000 items through four places, so they have to block and be admitted
  // again and again across loops.
  auto [tx, rx] = make_queue<std::pair<int, int>>({4, 0});
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kLoops * kSendersPerLoop; ++s) {
    // The lambda captures nothing and takes its sender and id by value, so the coroutine keeps its
    // own copies after the closure is gone at the end of this pass.
    auto task = [](Sender<std::pair<int, int>> sender, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        auto sent = co_await sender.send({id, i});
        EXPECT_TRUE(sent.has_value());
      }
    };
    senders.push_back(loops[s % kLoops]->start(task(tx, s)));
  }
  // The test's own sender must go, or the receiver would wait for ever after the last item.
  tx.reset();
  auto receive_all = [](Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::map<int, int>> {
    // A missing entry starts at 0, the first index each sender uses. A lost, repeated or swapped
    // item then shows up as a mismatch with the expected index.
    std::map<int, int> next;  // per sender: the index expected next
    for (;;) {
      auto item = co_await rx.receive();
      if (!item) {
        EXPECT_EQ(item.error(), Error::kClosed);
        co_return next;
      }
      auto [id, index] = *item;
      EXPECT_EQ(index, next[id]) << "sender " << id;
      next[id] = index + 1;
    }
  };
  // Receiving comes before waiting for the senders: they cannot finish until the queue is drained,
  // so the other order would hang.
  auto next = receiver_loop.run(receive_all(rx));
  for (auto& sender : senders) sender.get();
  ASSERT_EQ(next.size(), std::size_t(kLoops * kSendersPerLoop));
  for (const auto& [id, count] : next) EXPECT_EQ(count, kItems) << "sender " << id;
}

// The receiver goes away while senders on other loops are blocked: each gets its item back.
TEST(Queue, SendersOnOtherLoopsGetTheirItemsBackWhenTheReceiverGoes) {
  Loop sender_loop;
  auto [tx, rx_value] = make_queue<int>({1, 0});
  auto rx = std::make_unique<Receiver<int>>(std::move(rx_value));
  // Sends 0, 1, 2 and so on until a send fails, then returns the item that came back with the
  // error. The receiver's end is the only thing that stops it.
  auto task = [](Sender<int> sender) -> asio::awaitable<std::vector<int>> {
    std::vector<int> returned;
    for (int i = 0;; ++i) {
      auto sent = co_await sender.send(int(i));
      if (!sent) {
        EXPECT_EQ(sent.error().reason, Error::kClosed);
        returned.push_back(sent.error().item);
        co_return returned;
      }
    }
  };
  auto result = sender_loop.start(task(tx));
  // Wait until the sender is blocked behind the single queued item.
  while (!rx->try_receive().has_value()) std::this_thread::yield();
  // Item 0 has been received by now, so it cannot come back. How far the sender has got depends on
  // timing: the returned item is 1 if the receiver goes before that one is accepted, or 2 if 1 has
  // already taken the free place. The check below therefore asks only for at least 1.
  rx.reset();
  auto returned = result.get();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_GE(returned.front(), 1);
}

}  // namespace
}  // namespace velmora::async
