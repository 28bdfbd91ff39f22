// Waiting for work done elsewhere: where the caller resumes, what cancellation does, how a
// batch gathers resumptions, and the same-loop Signal built on it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/completion.h"
#include "platform/async/signal.h"
#include "platform/async/turn.h"
#include "tests/support/test_loop.h"

namespace velmora::async {
namespace {

using Loop = ::velmora::testing::TestLoop;

// What a waiting coroutine saw once it went on: the value it was given and the thread it then ran
// on. The test compares that thread with the caller loop's own.
struct Resumed {
  int value = 0;
  std::thread::id thread;
};

// The wait's start step only posts to the owner's executor, so the completion is made later, in a
// handler there. That handler can outlive this call of start, which is why it holds its own copies
// of the handle and the value. The thread id is read after co_await, so it names the thread that
// resumed the coroutine and not the one that completed it.
asio::awaitable<Resumed> wait_for_owner(asio::any_io_executor owner, int value) {
  auto start = [owner, value](CompletionPtr<int> done) {
    asio::post(owner, [done, value] { done->complete(value); });
  };
  int got = co_await wait_for<int>(start);
  co_return Resumed{got, std::this_thread::get_id()};
}

TEST(WaitFor, TheCallerResumesOnItsOwnLoopWithTheOwnersValue) {
  Loop caller;
  Loop other;
  struct Case {
    const char* name;
    Loop* owner;
  };
  const Case cases[] = {{"owner on the caller's loop", &caller}, {"owner on another loop", &other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run blocks the test thread until the coroutine has finished, so both loops are still alive
    // while the completion travels between them.
    auto resumed = caller.run(wait_for_owner(c.owner->executor(), 42));
    EXPECT_EQ(resumed.value, 42);
    EXPECT_EQ(resumed.thread, caller.thread_id());
  }
}

// In the first row the cancel step completes with -1, so the owner's later complete(7) returns
// false and the caller gets -1. In the second row the cancel step completes nothing: the wait
// stays open, complete(7) returns true and the caller gets 7.
TEST(WaitFor, CancellationTakesTheFirstCompletionAndIgnoresTheRest) {
  struct Case {
    const char* name;
    bool cancel_completes;     // the cancel step completes with -1
    int expected;              // what the caller gets
    bool owner_completes_too;  // the owner's later completion is accepted
  };
  const Case cases[] = {
      {"cancel completes first", true, -1, false},
      {"cancel only asks; the owner finishes", false, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop caller;
    Loop owner;
    // Carries the completion handle from the caller's loop, where start runs, to the test thread.
    std::promise<CompletionPtr<int>> handed;
    // The coroutine reaches its captures through this closure, so the closure has to stay in scope
    // until result.get() returns.
    auto task = [&]() -> asio::awaitable<int> {
      auto start = [&handed](CompletionPtr<int> done) { handed.set_value(std::move(done)); };
      bool completes = c.cancel_completes;
      auto cancel = [completes](const CompletionPtr<int>& done) {
        if (completes) done->complete(-1);
      };
      co_return co_await wait_for<int>(start, cancel);
    };
    asio::cancellation_signal signal;
    auto result = asio::co_spawn(caller.executor(), task(),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Getting the handle proves that the wait has begun, so the cancellation below cannot arrive
    // before there is anything to cancel.
    auto done = handed.get_future().get();
    // A cancellation_signal may not be emitted while the coroutine runs on another thread, so the
    // emission is posted to the coroutine's own loop. It must have run before the owner completes
    // with 7; otherwise 7 could come first and the first row would fail.
    asio::post(caller.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
    caller.settle();
    std::promise<bool> accepted;
    asio::post(owner.executor(), [&] { accepted.set_value(done->complete(7)); });
    EXPECT_EQ(accepted.get_future().get(), c.owner_completes_too);
    EXPECT_EQ(result.get(), c.expected);
  }
}

TEST(WaitFor, WithoutACancelStepCancellationIsIgnored) {
  Loop caller;
  std::promise<CompletionPtr<int>> handed;
  auto task = [&]() -> asio::awaitable<int> {
    auto start = [&handed](CompletionPtr<int> done) { handed.set_value(std::move(done)); };
    co_return co_await wait_for<int>(start);
  };
  asio::cancellation_signal signal;
  auto result = asio::co_spawn(caller.executor(), task(),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  auto done = handed.get_future().get();
  asio::post(caller.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
  caller.settle();
  // This completion comes straight from the test thread. The true result shows that the
  // cancellation had not used up the wait.
  EXPECT_TRUE(done->complete(5));
  EXPECT_EQ(result.get(), 5);
}

// Callers on a loop that is stepped by hand: how many of them one handler resumes.
TEST(CompletionBatch, ResumptionsMadeInOneBatchReachEachLoopInOnePost) {
  struct Case {
    const char* name;
    bool batched;
    // How many of the three callers go on after a single poll_one: all 3 when their resumptions
    // share one post, 1 when each has a post of its own.
    int resumed_by_one_handler;
  };
  const Case cases[] = {{"in a batch", true, 3}, {"without a batch", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context callers;
    // Handles of the first wait, which the owner thread completes; those of the second wait go to
    // parked.
    std::vector<CompletionPtr<int>> handed;
    std::vector<CompletionPtr<int>> parked;
    int resumed = 0;
    auto task = [&]() -> asio::awaitable<void> {
      auto start = [&handed](CompletionPtr<int> done) { handed.push_back(std::move(done)); };
      co_await wait_for<int>(start);
      ++resumed;
      // Stay suspended so that no completion handler of the task itself runs.
      auto park = [&parked](CompletionPtr<int> done) { parked.push_back(std::move(done)); };
      co_await wait_for<int>(park);
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(callers, task(), asio::detached);
    // Starts the three coroutines and runs each up to its first wait, which fills handed.
    callers.poll();
    ASSERT_EQ(handed.size(), 3u);
    // The completions are made on a thread that is not running the callers' loop, so the
    // resumptions have to be posted to it. The batch closes at the end of its block, and join then
    // guarantees that every post is queued before the loop is stepped.
    std::thread owner([&] {
      if (c.batched) {
        CompletionBatch batch;
        for (auto& done : handed) done->complete(1);
      } else {
        for (auto& done : handed) done->complete(1);
      }
    });
    owner.join();
    // One handler runs in either row; the number of callers it resumed tells the two apart.
    EXPECT_EQ(callers.poll_one(), 1u);
    EXPECT_EQ(resumed, c.resumed_by_one_handler);
    callers.poll();
    EXPECT_EQ(resumed, 3);
    // Ends the second waits, so each coroutine finishes while the variables it refers to still
    // exist.
    for (auto& done : parked) done->complete(0);
    callers.poll();
  }
}

// A handler on the callers' own loop completes them in a batch: they resume when the batch
// closes (never inside complete()), in that same handler, and the work each asks for at the
// end of the turn runs after all of them have run.
TEST(CompletionBatch, CallersOnTheCompletingLoopResumeAtTheBatchsCloseAndShareTheTurnsEnd) {
  asio::io_context loop;
  std::vector<CompletionPtr<int>> handed;
  std::vector<CompletionPtr<int>> parked;
  std::vector<std::string> events;
  auto task = [&](int id) -> asio::awaitable<void> {
    auto start = [&handed](CompletionPtr<int> done) { handed.push_back(std::move(done)); };
    co_await wait_for<int>(start);
    events.push_back("resumed " + std::to_string(id));
    at_end_of_turn(loop.get_executor(), [&events] { events.push_back("end of turn"); });
    auto park = [&parked](CompletionPtr<int> done) { parked.push_back(std::move(done)); };
    co_await wait_for<int>(park);
  };
  for (int i = 0; i < 2; ++i) asio::co_spawn(loop, task(i), asio::detached);
  loop.poll();
  ASSERT_EQ(handed.size(), 2u);

  // The inner block makes the batch close before the handler ends. "completed" is recorded while
  // the batch is still open, so its place ahead of both "resumed" events shows that complete()
  // itself resumed nobody.
  asio::post(loop, [&] {
    {
      CompletionBatch batch;
      for (auto& done : handed) done->complete(1);
      events.push_back("completed");
    }
    events.push_back("batch closed");
  });
  // All six events come from this one handler. "batch closed" is last, so the resumptions and the
  // end-of-turn work both ran while the batch was closing, before the handler went on.
  EXPECT_EQ(loop.poll_one(), 1u);
  EXPECT_EQ(events, (std::vector<std::string>{"completed", "resumed 0", "resumed 1", "end of turn",
                                              "end of turn", "batch closed"}));
  for (auto& done : parked) done->complete(0);
  loop.poll();
}

// The call is made straight from the test, outside any handler. The work must not run inside the
// call, so ran is still 0 afterwards and becomes 1 only once the loop is polled.
TEST(AtEndOfTurn, WithoutATurnTheWorkIsPosted) {
  asio::io_context loop;
  int ran = 0;
  at_end_of_turn(loop.get_executor(), [&ran] { ++ran; });
  EXPECT_EQ(ran, 0);
  loop.poll();
  EXPECT_EQ(ran, 1);
}

TEST(Signal, WakesOnlyAWaiterAndEndsACancelledWait) {
  struct Case {
    const char* name;
    bool notify_before_wait;
    bool notify_after_wait;
    bool cancel;
    std::optional<Signal::Result> expected;  // nothing: still waiting
  };
  const Case cases[] = {
      {"a notify with nobody waiting is dropped", true, false, false, std::nullopt},
      {"a notify wakes the waiter", false, true, false, Signal::Result()},
      {"cancelling ends the wait", false, false, true, std::unexpected(Error::kCanceled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Signal signal;
    asio::cancellation_signal cancel;
    std::optional<Signal::Result> got;
    if (c.notify_before_wait) signal.notify();
    auto task = [&]() -> asio::awaitable<void> { got = co_await signal.wait(); };
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Brings the coroutine to its wait. In the first row an earlier notify has already been made,
    // and the assertion below fails if the signal had remembered it.
    io.poll();
    ASSERT_FALSE(got.has_value());
    if (c.notify_after_wait) signal.notify();
    if (c.cancel) cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(got, c.expected);
    // Whatever happened, the signal serves the next wait.
    if (!got) {
      // Only the first row gets here, with its wait still pending; this notify ends it.
      signal.notify();
      io.poll();
      EXPECT_EQ(got, Signal::Result());
    }
  }
}

}  // namespace
}  // namespace velmora::async
