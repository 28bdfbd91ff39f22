/*
 * Runs coroutines that nobody awaits and turns an exception escaping one into a log record. Both
 * spawn overloads end in the same reporter.
 */
#include "platform/async/spawn.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <system_error>

#include "platform/log/logger.h"

namespace velmora::async {

void report_escaped(std::string_view target, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // The system_error handler has to precede the one for std::exception, its base; otherwise a
    // cancelled task would be logged as a failure.
    if (e.code() == asio::error::operation_aborted) return;
    log::error(target, "A detached task failed", {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::error(target, "A detached task failed", {{"error", e.what()}});
  } catch (...) {
    log::error(target, "A detached task failed", {{"error", "an exception of unknown type"}});
  }
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string_view target) {
  // The completion handler owns a copy of the target, since it runs at the task's end, when the
  // caller's view may no longer be valid.
  asio::co_spawn(
      executor, std::move(task),
      [target = std::string(target)](std::exception_ptr error) { report_escaped(target, error); });
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string_view target, asio::cancellation_slot slot) {
  asio::co_spawn(
      executor, std::move(task),
      asio::bind_cancellation_slot(slot, [target = std::string(target)](std::exception_ptr error) {
        report_escaped(target, error);
      }));
}

}  // namespace velmora::async
