// The plan metadata reader of the device quota: any text either reads or fails with a
// description followed by its position; what reads writes back as an object that reads to
// the same maximum.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "common/src/plan_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using common::device_quota::read_plan_metadata;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_plan_metadata(text);
  if (!read) {
    static const std::regex position(".+ at line [1-9][0-9]* column [0-9]+");
    if (!std::regex_match(read.error(), position)) std::abort();
    return 0;
  }
  const std::string again =
      read->max_devices ? R"({"maxDevices":)" + std::to_string(*read->max_devices) + "}" : "{}";
  auto reread = read_plan_metadata(again);
  if (!reread || *reread != *read) std::abort();
  return 0;
}
