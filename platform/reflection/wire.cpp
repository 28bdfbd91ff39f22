/*
 * Walks protobuf bytes with a cursor that only moves forward over input it does not own. A caller
 * loops while more() holds, reads a key, then either checks its wire type and reads the value or
 * skips it. Views returned for bytes and strings point into the input, so that buffer must outlive
 * them. Failures travel back as DecodeError values, and the cursor is not rewound after one.
 */
#include "platform/reflection/wire.h"

#include <fmt/format.h>

namespace velmora::reflection::wire {

namespace {

// Starts with an empty context; callers further out add their message and field through
// DecodeError::in.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

}  // namespace

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

// With one entry (ServerReflectionRequest, host) and the description "invalid varint" this gives
// "failed to decode Protobuf message: ServerReflectionRequest.host: invalid varint".
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context) {
    out.append(message);
    out.push_back('.');
    out.append(field);
    out.append(": ");
  }
  out.append(description);
  return out;
}

Result<uint64_t> Reader::varint() {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= size_) return fail("invalid varint");
    const auto byte = static_cast<uint8_t>(data_[pos_++]);
    // The tenth byte holds only the top bit of a 64-bit value.
    if (i == 9 && byte > 1) return fail("invalid varint");
    // Seven payload bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return fail("invalid varint");
}

// The low three bits are the wire type and the rest the field number: 0x0A is field 1,
// length-delimited. Keys are held to 32 bits, so a field number is at most 2^29 - 1.
Result<Key> Reader::read_key() {
  auto raw = varint();
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (*raw > 0xffffffffu) return fail(fmt::format("invalid key value: {}", *raw));
  const auto type = static_cast<uint32_t>(*raw & 7);
  // Checked before the cast below, so a Key from here holds one of the declared WireType values.
  if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
  const auto field = static_cast<uint32_t>(*raw >> 3);
  if (field == 0) return fail("invalid tag value: 0");
  return Key{field, static_cast<WireType>(type)};
}

Result<Key> Reader::key() {
  return read_key();
}

Result<std::string_view> Reader::bytes() {
  auto length = varint();
  if (!length) return std::unexpected(std::move(length.error()));
  // Compared by subtraction because pos_ + length could wrap for a huge length; pos_ never exceeds
  // size_, so the difference cannot.
  if (*length > size_ - pos_) return fail("buffer underflow");
  std::string_view out(data_ + pos_, static_cast<size_t>(*length));
  pos_ += out.size();
  return out;
}

Result<std::string_view> Reader::string() {
  auto out = bytes();
  if (out && !is_utf8(*out)) return fail("invalid string value: data is not UTF-8 encoded");
  return out;
}

// Reads nothing, so it belongs between key() and the read of the value.
Result<void> Reader::expect(Key key, WireType expected) {
  if (key.type == expected) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(key.type),
                          wire_type_name(expected)));
}

// The key must already have been read; only its value is passed over.
Result<void> Reader::skip(Key key) {
  return skip_value(key, budget_);
}

Result<void> Reader::skip_value(Key key, int budget) {
  if (budget <= 0) return fail("recursion limit reached");
  size_t length = 0;
  switch (key.type) {
    case WireType::kVarint: {
      auto value = varint();
      if (!value) return std::unexpected(std::move(value.error()));
      return {};
    }
    case WireType::kSixtyFourBit:
      length = 8;
      break;
    case WireType::kThirtyTwoBit:
      length = 4;
      break;
    case WireType::kLengthDelimited: {
      auto value = varint();
      if (!value) return std::unexpected(std::move(value.error()));
      if (*value > size_ - pos_) return fail("buffer underflow");
      length = static_cast<size_t>(*value);
      break;
    }
    case WireType::kStartGroup:
      // The budget is spent per nesting level, not per field: members of a group get one less than
      // the group itself. Starting from 100, a hundredth nested group may still open but must be
      // empty.
      return skip_group(key.field, budget);
    case WireType::kEndGroup:
      return fail("unexpected end group tag");
  }
  if (length > size_ - pos_) return fail("buffer underflow");
  pos_ += length;
  return {};
}

// Nested groups consume their own end tags in the recursive call, so an end tag seen here must
// close this group. Input that runs out first makes read_key fail, which ends the loop.
Result<void> Reader::skip_group(uint32_t field, int budget) {
  for (;;) {
    auto inner = read_key();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (inner->type == WireType::kEndGroup) {
      if (inner->field != field) return fail("unexpected end group tag");
      return {};
    }
    if (auto skipped = skip_value(*inner, budget - 1); !skipped) return skipped;
  }
}

bool is_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence takes extra + 1 bytes; checking that now keeps the loop below inside the view.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<uint8_t>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // E2 82 AC builds up as 0x2, 0x82, 0x20AC, which is at least 0x800 and so not overlong.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace velmora::reflection::wire
