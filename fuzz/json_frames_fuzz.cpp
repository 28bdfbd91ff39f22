// Feeds arbitrary text to both tunnel frame readers (property: fuzz/json_frames_check.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/json_frames_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!velmora::fuzz::check_json_frames(input)) std::abort();
  return 0;
}
