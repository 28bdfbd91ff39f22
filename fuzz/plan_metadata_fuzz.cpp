// The plan metadata reader of the device quota under libFuzzer; the property is in
// plan_metadata_check.h.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/plan_metadata_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velmora::fuzz::check_plan_metadata(text)) std::abort();
  return 0;
}
