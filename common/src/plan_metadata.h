#pragma once
// PlanMetadata: the part of a plan's `metadata_json` that the device quota reads.
//
// Accepted: an object whose member "maxDevices" is null or an integer from 0 to
// 4,294,967,295 (every other member is read over and ignored), or an array of exactly that
// one value. Whitespace may surround the value. Failures are the reader's description
// followed by " at line L column C", and reach agents unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common::device_quota {

struct PlanMetadata {
  // Absent: the plan sets no maximum. 0 is a maximum of zero devices.
  std::optional<uint32_t> max_devices;

  bool operator==(const PlanMetadata&) const = default;
};

std::expected<PlanMetadata, std::string> read_plan_metadata(std::string_view text);

}  // namespace common::device_quota
