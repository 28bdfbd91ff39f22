#pragma once
// The process-wide logger. It is installed once, before other threads log, and never
// replaced; until then every record is dropped. Each record that passes is formatted into a
// buffer of its own and written with one locked write, so lines from different threads
// never interleave.
//
//   log::info("velmora_agent_server::v2", "Connected to Redis", {{"redis_url", url}});
//   log::debugf("velmora_agent_server::v2::tunnel", "sent {} frames", n);
//
// A record less severe than the installed filter's level is dropped by one comparison,
// before its message is formatted.

#include <atomic>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/filter.h"
#include "platform/log/format.h"
#include "platform/log/level.h"

namespace velmora::log {

class Logger {
 public:
  // Receives each finished line, final line break included.
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::time_t()>;

  struct Options {
    bool timestamps = true;
    bool styled = false;
    Sink sink;    // empty: standard error
    Clock clock;  // empty: the system clock
  };

  explicit Logger(Filter filter);
  Logger(Filter filter, Options options);

  bool enabled(Level level, std::string_view target) const {
    return filter_.matches(level, target);
  }
  const Filter& filter() const { return filter_; }

  void log(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) const;

 private:
  Filter filter_;
  Options options_;
  mutable std::mutex write_mutex_;
};

// Writes the whole buffer to standard error, retrying short writes and interrupted calls.
// Failures (a closed standard error) are ignored: logging never ends the process.
void write_stderr(std::string_view text);

// Installs the process logger; returns false (and drops `logger`) when one is installed
// already. Sets the process-wide maximum level to the filter's level.
bool install(std::unique_ptr<Logger> logger);

namespace detail {
// 0 until a logger is installed: every record is then dropped.
extern std::atomic<int> max_level;
extern std::atomic<const Logger*> installed;
void dispatch(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields);
}  // namespace detail

// The cheap first check every record goes through.
inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

inline void log(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}) {
  if (!level_enabled(level)) return;
  detail::dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!level_enabled(level)) return;
  const Logger* logger = detail::installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  logger->log(level, target, message, {});
}

#define VELMORA_LOG_LEVEL_FUNCTIONS(name, level)                                              \
  inline void name(std::string_view target, std::string_view message,                         \
                   std::initializer_list<Field> fields = {}) {                                \
    log(level, target, message, fields);                                                      \
  }                                                                                           \
  template <typename... Args>                                                                 \
  void name##f(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { \
    logf(level, target, format, std::forward<Args>(args)...);                                 \
  }

VELMORA_LOG_LEVEL_FUNCTIONS(error, Level::kError)
VELMORA_LOG_LEVEL_FUNCTIONS(warn, Level::kWarn)
VELMORA_LOG_LEVEL_FUNCTIONS(info, Level::kInfo)
VELMORA_LOG_LEVEL_FUNCTIONS(debug, Level::kDebug)
VELMORA_LOG_LEVEL_FUNCTIONS(trace, Level::kTrace)

#undef VELMORA_LOG_LEVEL_FUNCTIONS

}  // namespace velmora::log
