#pragma once
// Severity of a log record. Lower numbers are more severe, so "at least as severe as X"
// is "number <= X".

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::log {

enum class Level : std::uint8_t {
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Reads a level name in any letter case ("info", "INFO", "Trace"...).
std::optional<Level> parse_level(std::string_view text);

}  // namespace velmora::log
