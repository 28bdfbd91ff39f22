#pragma once

// Compact JSON writer that the generated mapping drives: no whitespace anywhere, members
// in the order the generated code writes them. The only failure is an enum number that
// its enum does not define.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "protocol/runtime/message_ops.h"

namespace velmora::pb::json {

class Writer {
 public:
  Writer() { out_.reserve(128); }

  std::string& out() { return out_; }
  std::string take() {
    check();
    return std::move(out_);
  }

  // Bounds the memory the text takes: before its storage grows past what was granted so far,
  // `grow(bytes)` is asked for the growth; once it refuses, the text is let go of and nothing
  // more is kept (exceeded()), though the writing goes on to its end. Looked at as each value
  // is written, so the storage may pass what was granted by the few bytes written between two
  // values before it is asked.
  void bound(std::function<bool(std::size_t)> grow);
  bool exceeded() const { return exceeded_; }

  void raw(char c) {
    out_.push_back(c);
    check();
  }
  void raw(std::string_view text) {
    out_.append(text);
    check();
  }

  void string(std::string_view text);
  void boolean(bool value) {
    out_.append(value ? "true" : "false");
    check();
  }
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
  void check() {
    if (out_.capacity() > granted_) [[unlikely]]
      regrow();
  }
  void regrow();

  std::string out_;
  std::string error_;
  std::function<bool(std::size_t)> grow_;
  // The storage the text may take without asking (all of it while unbounded).
  std::size_t granted_ = std::numeric_limits<std::size_t>::max();
  bool exceeded_ = false;
};

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string_view text, std::string& out);

}  // namespace velmora::pb::json
