#pragma once

// Compact JSON writer that the generated mapping drives: no whitespace anywhere, members
// in the order the generated code writes them. The only failure is an enum number that
// its enum does not define.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/runtime/message_ops.h"

namespace velmora::pb::json {

class Writer {
 public:
  Writer() { out_.reserve(128); }

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view text) { out_.append(text); }

  void string(std::string_view text);
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void int32(int32_t value);
  void uint32(uint32_t value);
  // 64-bit numbers travel as decimal strings.
  void int64(int64_t value);
  void uint64(uint64_t value);
  // Finite values as numbers, the others as "NaN", "Infinity", "-Infinity".
  void float64(double value);
  void bytes(std::string_view value);
  // The value's name; false (with the failure recorded) for a number the enum lacks.
  bool enumeration(int32_t value, std::span<const EnumValue> values);

  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

 private:
  std::string out_;
  std::string error_;
};

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string_view text, std::string& out);

}  // namespace velmora::pb::json
