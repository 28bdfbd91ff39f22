#pragma once
// A single "target=level" rule: a record passes when its target begins with the rule's
// target and its level is at least as severe as the rule's. Everything else is dropped.

#include <expected>
#include <string>
#include <string_view>

#include "platform/log/level.h"

namespace velmora::log {

class Filter {
 public:
  Filter(std::string target, Level level) : target_(std::move(target)), level_(level) {}

  // Parses "target=level", e.g. "velmora_agent_server=debug". The failure text names the
  // rule.
  static std::expected<Filter, std::string> parse(std::string_view rule);

  bool matches(Level level, std::string_view target) const {
    return level <= level_ && target.starts_with(target_);
  }

  // The least severe level any record can have and still pass.
  Level max_level() const { return level_; }
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  Level level_;
};

}  // namespace velmora::log
