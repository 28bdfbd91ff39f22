/*
 * Parses plan metadata by looking at the first character and choosing the object or the array
 * form, both of which read the limit through one helper. The helpers return false on failure and
 * leave the description in the shared Reader, from which the entry point takes it.
 */
#include "common/src/plan_metadata.h"

#include "protocol/runtime/json_reader.h"

namespace common::device_quota {

namespace {

using ::velmora::pb::json::Next;
using ::velmora::pb::json::Reader;

constexpr std::string_view kMaxDevices = "maxDevices";
constexpr std::string_view kStruct = "struct PlanMetadata";

// null (no maximum) or a u32.
bool read_max_devices(Reader& reader, std::optional<uint32_t>& out) {
  // Three outcomes: negative is an error, 1 means a null was consumed, and otherwise a number is
  // expected next.
  const int null = reader.take_null();
  if (null < 0) return false;
  if (null == 1) {
    out.reset();
    return true;
  }
  uint32_t value = 0;
  if (!reader.read_native_u32(value)) return false;
  out = value;
  return true;
}

bool read_object(Reader& reader, PlanMetadata& out) {
  if (!reader.begin_message(kStruct)) return false;
  // A separate flag is needed because null leaves `out` looking unset:
  // {"maxDevices":null,"maxDevices":5} must still fail as a duplicate.
  bool seen = false;
  for (;;) {
    std::string_view key;
    const Next next = reader.next_key(key);
    if (next == Next::kError) return false;
    // An object that never named maxDevices also ends here, leaving the maximum absent.
    if (next == Next::kEnd) return true;
    if (key == kMaxDevices) {
      if (seen) return reader.fail_duplicate(kMaxDevices);
      seen = true;
      if (!reader.colon() || !read_max_devices(reader, out.max_devices)) return false;
    } else {
      // Ignored members may nest, but only as deep as the reader allows.
      if (!reader.colon() || !reader.skip_value_within_depth()) return false;
    }
  }
}

// The one-element array form: [maxDevices].
bool read_array(Reader& reader, PlanMetadata& out) {
  if (!reader.begin_array()) return false;
  const Next next = reader.next_element();
  if (next == Next::kError) return false;
  if (next == Next::kEnd) {
    return reader.fail("invalid length 0, expected struct PlanMetadata with 1 element");
  }
  if (!read_max_devices(reader, out.max_devices)) return false;
  return reader.end_array();
}

}  // namespace

std::expected<PlanMetadata, std::string> read_plan_metadata(std::string_view text) {
  Reader reader(text);
  PlanMetadata out;
  const int first = reader.peek();
  bool ok;
  if (first == '[') {
    ok = read_array(reader, out);
  } else if (first == '{' || first == -1) {
    ok = read_object(reader, out);
  } else {
    ok = reader.fail_unexpected(kStruct);
  }
  // Checks what follows the value, and only after a successful read, so an earlier error is the
  // one reported.
  if (ok) ok = reader.finish();
  if (!ok) return std::unexpected(reader.take_error());
  return out;
}

}  // namespace common::device_quota
