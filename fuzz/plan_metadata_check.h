#pragma once

// The property the plan metadata fuzzing checks for one input, shared by the libFuzzer target
// and the replay test that runs under g++ with the sanitizers: a failure carries its position
// (" at line L column C" after a description), and what reads is written back as an object
// that reads to the same maximum. Returns false when the property does not hold.

#include <regex>
#include <string>
#include <string_view>

#include "common/src/plan_metadata.h"

namespace velmora::fuzz {

inline bool check_plan_metadata(std::string_view input) {
  using common::device_quota::read_plan_metadata;
  auto read = read_plan_metadata(input);
  if (!read) {
    static const std::regex position(".+ at line [1-9][0-9]* column [0-9]+");
    return std::regex_match(read.error(), position);
  }
  const std::string again =
      read->max_devices ? R"({"maxDevices":)" + std::to_string(*read->max_devices) + "}" : "{}";
  auto reread = read_plan_metadata(again);
  return reread && *reread == *read;
}

}  // namespace velmora::fuzz
