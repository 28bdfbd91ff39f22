/*
 * Carries a record from the process-wide entry point to its output. install() publishes one logger
 * for good; dispatch() loads it, asks its filter and passes the record to Logger::log, which
 * formats the line and hands it to the sink or to standard error.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::log {

namespace detail {
// 0 is below every Level, so no level is within this maximum until install() raises it.
std::atomic<int> max_level{0};
std::atomic<const Logger*> installed{nullptr};

void dispatch(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->log(level, target, message, fields);
}
}  // namespace detail

Logger::Logger(Filter filter) : Logger(std::move(filter), Options()) {}

Logger::Logger(Filter filter, Options options)
    : filter_(std::move(filter)), options_(std::move(options)) {}

void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) const {
  std::string line;
  line.reserve(96 + message.size());
  // The clock is not read when timestamps are off; the zero is then never printed.
  std::time_t now = options_.timestamps ? (options_.clock ? options_.clock() : std::time(nullptr))
                                        : std::time_t{0};
  format_record(line, LineFormat{options_.timestamps, options_.styled}, now, level, target, message,
                fields);
  // Formatting is done before the lock, which is held only to keep lines from different threads
  // apart.
  std::lock_guard lock(write_mutex_);
  if (options_.sink) {
    options_.sink(line);
  } else {
    write_stderr(line);
  }
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so it is retried; any other
      // error drops the remaining text.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool install(std::unique_ptr<Logger> logger) {
  const Logger* expected = nullptr;
  const Logger* raw = logger.get();
  // Only the first install succeeds. A refused logger is destroyed with the unique_ptr, and
  // max_level stays as it was.
  if (!detail::installed.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    return false;
  }
  // The logger lives for the rest of the process.
  detail::max_level.store(static_cast<int>(logger.release()->filter().max_level()),
                          std::memory_order_release);
  return true;
}

}  // namespace velmora::log
