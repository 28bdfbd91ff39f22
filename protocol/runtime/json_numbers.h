#pragma once

// Number texts of the JSON form: the shortest round-trip layout of doubles, and the
// parsing of numbers carried inside JSON strings, with the failure texts callers see.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace velmora::pb::json {

// A finite double as the shortest text that reads back to it, always with a fraction or
// an exponent: 1.0, 0.5, 0.0001, 1e16, 1.5e-7, -0.0.
void append_double(double value, std::string& out);

// Decimal integer of a JSON string: an optional sign ("+" always, "-" when `neg_max` is not
// 0), then digits only, leading zeros allowed. The magnitude may reach `pos_max` (positive)
// or `neg_max` (negative). Returns the failure text, or an empty view on success.
std::string_view parse_int_text(std::string_view text, uint64_t pos_max, uint64_t neg_max,
                                uint64_t& magnitude, bool& negative);

template <class T>
std::string_view parse_int_text(std::string_view text, T& out) {
  using L = std::numeric_limits<T>;
  constexpr uint64_t kNegMax = L::is_signed ? static_cast<uint64_t>(L::max()) + 1 : 0;
  uint64_t magnitude = 0;
  bool negative = false;
  const auto err =
      parse_int_text(text, static_cast<uint64_t>(L::max()), kNegMax, magnitude, negative);
  if (err.empty()) out = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
  return err;
}

// Decimal number, or inf / infinity / nan in any letter case, of a JSON string; an optional
// sign in front. Returns the failure text, or an empty view on success.
std::string_view parse_float_text(std::string_view text, double& out);

// Double value of a JSON number text already checked against the JSON grammar; false when
// it is too large in magnitude for a double.
bool json_number_to_double(std::string_view text, double& out);

}  // namespace velmora::pb::json
