/*
 * Splits a rule at its first '=' and hands the rest to parse_level, so "a=b=info" fails as an
 * unknown level. An empty target is refused.
 */
#include "platform/log/filter.h"

#include <fmt/format.h>

namespace velmora::log {

std::expected<Filter, std::string> Filter::parse(std::string_view rule) {
  auto eq = rule.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return std::unexpected(fmt::format("invalid log filter '{}': expected target=level", rule));
  }
  auto level = parse_level(rule.substr(eq + 1));
  if (!level) {
    return std::unexpected(fmt::format("invalid log filter '{}': unknown level", rule));
  }
  return Filter(std::string(rule.substr(0, eq)), *level);
}

}  // namespace velmora::log
