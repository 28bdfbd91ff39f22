/*
 * Maps levels to names and back through one table, where the level numbered n stands at index n -
 * 1.
 */
#include "platform/log/level.h"

#include <array>
#include <cctype>

namespace velmora::log {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
}

std::string_view level_name(Level level) {
  // The level must be one of the enumerators; there is no range check.
  return kNames[static_cast<std::size_t>(level) - 1];
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    std::string_view name = kNames[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      // Only the input is upper-cased, so the table must stay in capitals.
      same = std::toupper(static_cast<unsigned char>(text[j])) == name[j];
    }
    if (same) return static_cast<Level>(i + 1);
  }
  return std::nullopt;
}

}  // namespace velmora::log
