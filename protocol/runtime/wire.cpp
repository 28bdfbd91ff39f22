/*
 * Decodes protobuf wire data by advancing p towards end, with a failure leaving its text in error
 * and returning false. Keys and lengths are both read as varints, and skip() builds on them to
 * step over a field of any wire type, recursing into groups. A failed read may leave p past the
 * bytes it consumed.
 */
#include "protocol/runtime/wire.h"

#include <fmt/format.h>

namespace velmora::pb {

std::string_view wire_type_name(uint32_t wire_type) {
  static constexpr std::string_view kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return wire_type < 6 ? kNames[wire_type] : std::string_view("Unknown");
}

bool Reader::fail(std::string description) {
  error.description = std::move(description);
  return false;
}

bool Reader::varint_slow(uint64_t& v) {
  // At most ten bytes; the tenth may only hold the top bit of a 64-bit value.
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return fail("invalid varint");
    uint8_t b = *p++;
    // Nine bytes carry 63 bits, so one bit is left; a larger byte would overflow or continue.
    if (i == 9 && b > 1) return fail("invalid varint");
    // Low groups come first: AC 02 gives 44 + (2 << 7) = 300.
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      v = result;
      return true;
    }
  }
  return fail("invalid varint");
}

bool Reader::key_slow(uint32_t& field, uint32_t& wire_type) {
  uint64_t k;
  if (!varint(k)) return false;
  if (k > 0xffffffffu) return fail(fmt::format("invalid key value: {}", k));
  // The low three bits are the type and the rest the field: key 26 is type 2, field 3.
  wire_type = static_cast<uint32_t>(k & 7);
  if (wire_type > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire_type));
  field = static_cast<uint32_t>(k >> 3);
  if (field == 0) return fail("invalid tag value: 0");
  return true;
}

bool Reader::wire_type_mismatch(uint32_t actual, uint32_t expected) {
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                          wire_type_name(expected)));
}

bool Reader::not_utf8() {
  return fail("invalid string value: data is not UTF-8 encoded");
}

bool Reader::skip(uint32_t wire_type, uint32_t field, int budget) {
  // Each nested group spends one, bounding the stack depth; with a budget of 1 a group can be
  // skipped only if empty.
  if (budget <= 0) return fail("recursion limit reached");
  uint64_t len = 0;
  switch (wire_type) {
    case kVarint: {
      uint64_t ignored;
      if (!varint(ignored)) return false;
      break;
    }
    case kSixtyFourBit:
      len = 8;
      break;
    case kThirtyTwoBit:
      len = 4;
      break;
    case kLengthDelimited:
      if (!varint(len)) return false;
      break;
    case kStartGroup:
      for (;;) {
        uint32_t inner_field, inner_type;
        if (!key(inner_field, inner_type)) return false;
        if (inner_type == kEndGroup) {
          if (inner_field != field) return fail("unexpected end group tag");
          // Leaves the loop, not the switch; len is still 0, so nothing more is skipped.
          break;
        }
        if (!skip(inner_type, inner_field, budget - 1)) return false;
      }
      break;
    default:  // kEndGroup without an open group
      return fail("unexpected end group tag");
  }
  // Compared before p moves, so a huge length cannot carry it past end.
  if (len > remaining()) return fail("buffer underflow");
  p += len;
  return true;
}

SizeCache& scratch_size_cache() {
  // One cache per thread, kept between calls: callers on the same thread share its contents.
  thread_local SizeCache cache;
  return cache;
}

}  // namespace velmora::pb
