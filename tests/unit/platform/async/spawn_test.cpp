// Detached tasks: an escaped exception is logged under the task's target; a normal end and
// a cancellation are not.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/spawn.h"
#include "platform/log/logger.h"

namespace velmora::async {
namespace {

// The lines written through the logger's sink. Being a function-local static, the vector exists
// from first use; each case clears it before it starts.
std::vector<std::string>& lines() {
  static std::vector<std::string> captured;
  return captured;
}

// The static initializer installs the logger once per process, and later calls only check its
// result again.
void install_logger() {
  static bool installed = [] {
    log::Logger::Options options;
    // Without timestamps a logged line is the same on every run and can be compared whole.
    options.timestamps = false;
    options.sink = [](std::string_view line) { lines().emplace_back(line); };
    return log::install(
        std::make_unique<log::Logger>(log::Filter("", log::Level::kTrace), std::move(options)));
  }();
  ASSERT_TRUE(installed);
}

asio::awaitable<void> ends() {
  co_return;
}
// The unreachable co_return is what makes this a coroutine. Without it the exception would leave
// the plain call c.task() and never reach the detached task.
asio::awaitable<void> throws() {
  throw std::runtime_error("the peer went away");
  co_return;
}
asio::awaitable<void> waits_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
}

TEST(SpawnDetached, LogsOnlyAnEscapedException) {
  install_logger();
  struct Case {
    const char* name;
    // A function and not a ready awaitable, since an awaitable can be run only once and cannot be
    // copied.
    asio::awaitable<void> (*task)();
    bool cancel;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a normal end", ends, false, {}},
      {"an escaped exception",
       throws,
       false,
       {"[ERROR velmora::async::test] A detached task failed error=the peer went away\n"}},
      {"a cancelled task", waits_forever, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines().clear();
    asio::io_context io;
    asio::cancellation_signal signal;
    spawn_detached(io.get_executor(), c.task(), "velmora::async::test", signal.slot());
    io.poll();
    if (c.cancel) signal.emit(asio::cancellation_type::terminal);
    // Returns once no work is left. In the cancelled row that requires the cancellation to have
    // ended the 24-hour timer.
    io.run();
    EXPECT_EQ(lines(), c.expected);
  }
}

}  // namespace
}  // namespace velmora::async
