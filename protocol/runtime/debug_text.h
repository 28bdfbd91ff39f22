#pragma once

// Building blocks of the debug text of messages: one line of human-readable text in the
// style of Rust's `{:?}` formatting, which the generated `debug_fmt` functions assemble.
// Every function appends to `out`.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/runtime/box.h"
#include "protocol/runtime/decode_error.h"
#include "protocol/runtime/message_ops.h"

namespace velmora::pb {

// A text between double quotes. Double quote and backslash are escaped with a backslash;
// tab, carriage return, line feed and NUL as \t, \r, \n and \0; characters that are not
// printable (control, format, private-use, unassigned, separators other than the space)
// and those with Grapheme_Extend as \u{hex}. Bytes that are not UTF-8 show as U+FFFD.
void debug_string(std::string_view text, std::string& out);

// A byte string, as the list of its byte values: [104, 105].
void debug_bytes(std::string_view bytes, std::string& out);

void debug_int(int64_t value, std::string& out);
void debug_uint(uint64_t value, std::string& out);
void debug_bool(bool value, std::string& out);

// Shortest text that reads back to the same value; always with a fraction or an exponent
// ("1.0", "0.1", "1e-7", "1e16"), and "NaN", "inf", "-inf".
void debug_float(float value, std::string& out);
void debug_double(double value, std::string& out);

// The name of the value when `names` has one for it, else the number.
void debug_enum(int32_t value, std::span<const EnumValue> names, std::string& out);

inline const auto& unbox(const auto& value) {
  return value;
}
template <class T>
const T& unbox(const Box<T>& value) {
  return *value;
}

// "None", or "Some(" value ")".
template <class T, class F>
void debug_option(const std::optional<T>& value, std::string& out, F&& element) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  element(unbox(*value));
  out.push_back(')');
}

// "[a, b]".
template <class List, class F>
void debug_list(const List& list, std::string& out, F&& element) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.append(", ");
    first = false;
    element(unbox(item));
  }
  out.push_back(']');
}

// "{k: v, k2: v2}" in the map's iteration order.
template <class Map, class FK, class FV>
void debug_map(const Map& map, std::string& out, FK&& key, FV&& value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.append(", ");
    first = false;
    key(k);
    out.append(": ");
    value(unbox(v));
  }
  out.push_back('}');
}

// A message type with a generated debug rendering, found by argument-dependent lookup.
template <class T>
concept DebugFormattable = requires(const T& value, std::string& out) {
  debug_fmt(value, out);
};

template <DebugFormattable T>
std::string debug_text(const T& message) {
  std::string out;
  debug_fmt(message, out);
  return out;
}

// An optional message: "None" or "Some(...)".
template <DebugFormattable T>
std::string debug_text(const std::optional<T>& message) {
  std::string out;
  debug_option(message, out, [&](const T& m) { debug_fmt(m, out); });
  return out;
}

// Binary in, debug text out: the `debug` entry of the message registry.
template <DebugFormattable T>
std::expected<std::string, DecodeError> debug_from_bytes(std::string_view bytes) {
  auto message = T::decode(bytes);
  if (!message) return std::unexpected(std::move(message.error()));
  return debug_text(*message);
}

}  // namespace velmora::pb
