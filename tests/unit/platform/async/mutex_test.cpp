// The asynchronous mutex: order of waiters, cancelled waiters, and exclusion across loops.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/mutex.h"
#include "tests/support/test_loop.h"

namespace velmora::async {
namespace {

using Loop = ::velmora::testing::TestLoop;

// A holds the mutex; B, C and D queue up in that order; some of them are cancelled while
// waiting; A then releases it.
TEST(Mutex, WaitersGetItInTheOrderTheyCameAndCancelledOnesLeaveTheLine) {
  struct Case {
    const char* name;
    std::vector<int> cancelled;  // indexes into B, C, D
    std::string order;           // who held the mutex, in order
  };
  const Case cases[] = {
      {"nobody cancelled", {}, "ABCD"},
      {"the first waiter cancelled", {0}, "ACD"},
      {"a middle waiter cancelled", {1}, "ABD"},
      {"every waiter cancelled", {0, 1, 2}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Mutex mutex;
    std::string order;
    std::string canceled;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    order += 'A';
    auto task = [](Mutex& mutex, std::string& order, std::string& canceled,
                   char name) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      if (!guard) {
        EXPECT_EQ(guard.error(), Error::kCanceled);
        canceled += name;
        co_return;
      }
      order += name;
      // Hold it across a turn of the loop, so the next waiter really has to wait.
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    };
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    for (char name : std::string("BCD")) {
      signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(io, task(mutex, order, canceled, name),
                     asio::bind_cancellation_slot(signals.back()->slot(), asio::detached));
    }
    io.poll();
    EXPECT_FALSE(mutex.try_lock().has_value());  // held, and others wait
    for (int i : c.cancelled) signals[i]->emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(canceled.size(), c.cancelled.size());
    holder->unlock();
    io.poll();
    EXPECT_EQ(order, c.order);
    // Nobody kept it: it is free again.
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

// A cancellation that comes after the waiter was handed the mutex: the waiter resumes
// holding it, and releasing it lets the next one in.
TEST(Mutex, ACancellationAfterTheHandOverKeepsTheMutex) {
  asio::io_context io;
  Mutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal signal;
  std::optional<Mutex::Result> got;
  auto task = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    got.emplace(std::move(guard));
  };
  asio::co_spawn(io, task(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  holder->unlock();                                // handed over; its resumption is posted
  signal.emit(asio::cancellation_type::terminal);  // too late to leave the line
  io.poll();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  got.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Coroutines on several loops update shared state inside the mutex, suspending in the
// middle; nobody ever finds another one inside.
TEST(Mutex, ExcludesAcrossLoops) {
  constexpr int kLoops = 4;
  constexpr int kTasksPerLoop = 8;
  constexpr int kRounds = 200;
  Mutex mutex;
  int inside = 0;
  long counter = 0;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<Loop>());
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kLoops * kTasksPerLoop; ++t) {
    auto task = [](Mutex& mutex, int& inside, long& counter) -> asio::awaitable<void> {
      for (int round = 0; round < kRounds; ++round) {
        auto guard = co_await mutex.lock();
        EXPECT_TRUE(guard.has_value());
        EXPECT_EQ(++inside, 1);
        long seen = counter;
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        counter = seen + 1;
        --inside;
      }
    };
    tasks.push_back(loops[t % kLoops]->start(task(mutex, inside, counter)));
  }
  for (auto& task : tasks) task.get();
  EXPECT_EQ(counter, long(kLoops) * kTasksPerLoop * kRounds);
}

}  // namespace
}  // namespace velmora::async
