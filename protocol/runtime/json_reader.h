#pragma once

// Strict RFC 8259 reader that the generated JSON mapping drives value by value. It never
// builds a tree: the generated code asks for the value it expects next, and the reader
// either hands it over or records the failure text, with its position, and returns false.
// After a failure the reader must not be used for anything but error().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/runtime/message_ops.h"

namespace velmora::pb::json {

// Reading texts of one enumeration, generated once per enum.
struct EnumInfo {
  std::span<const EnumValue> values;
  // `one of: ["A", "B"]`
  std::string_view expectation;
  // "`A` or `B`", "one of `A`, `B`, `C`"
  std::string_view variants;
};

// What comes next inside an object or array.
enum class Next : uint8_t { kItem, kEnd, kError };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Objects and arrays that are read into fields may nest this deep, the top level counted.
  static constexpr int kMaxDepth = 127;

  // The value must be an object read as a message; `expectation` names it in type errors.
  bool begin_message(std::string_view expectation);
  // The value must be an object read as a map of strings.
  bool begin_map();
  // The value must be an array.
  bool begin_array();

  // The next key of the current object (kItem, with `key` valid until the next call), or
  // kEnd once its closing brace is consumed.
  Next next_key(std::string_view& key);
  // The colon after a key; every value read after a key needs it first.
  bool colon();
  // Whether another element of the current array follows (not consumed), or kEnd once its
  // closing bracket is consumed.
  Next next_element();

  // Consumes a null standing where an absent value is allowed: 1 when it did, 0 when a
  // value of another kind follows (nothing consumed), -1 on failure.
  int take_null();

  // Skips the value of a key that matches no field: well-formed JSON of any kind and depth.
  bool skip_value();

  // For plain JSON documents read into fixed shapes (not the protobuf mapping):
  // The next byte after whitespace, or -1 at the end of the text; nothing consumed.
  int peek() { return peek_ws(); }
  // Like skip_value, but the arrays and objects inside count against kMaxDepth.
  bool skip_value_within_depth();
  // A JSON integer number from 0 to 4,294,967,295 and nothing else: a string, boolean,
  // container or a number with fraction or exponent is an "invalid type", an integer out of
  // range an "invalid value", each with the expectation "u32".
  bool read_native_u32(uint32_t& out);
  // A value of the wrong kind where `expectation` stands: the "invalid type" failure, with
  // a scalar read to describe it (or the syntax failure that reading it meets).
  bool fail_unexpected(std::string_view expectation);
  // The end of an array whose expected elements have all been read: its closing bracket,
  // else "trailing characters" ("trailing comma" for a comma before the bracket).
  bool end_array();

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_bytes(std::string& out);
  bool read_int32(int32_t& out);
  bool read_uint32(uint32_t& out);
  bool read_int64(int64_t& out);
  bool read_uint64(uint64_t& out);
  bool read_double(double& out);
  bool read_enum(int32_t& out, const EnumInfo& info);

  // Nothing but whitespace may follow the top-level value.
  bool finish();

  // Failures raised by the generated code, placed after the last character consumed.
  bool fail_duplicate(std::string_view json_name);
  bool fail(std::string_view message);

  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }
  bool failed() const { return !error_.empty(); }

 private:
  struct Number;

  // Whitespace skipped; the next byte, or -1 at the end of the text.
  int peek_ws();
  bool at_end() const { return pos_ >= text_.size(); }

  // Failure at the last consumed character, or at the next one (the end counts as the last
  // character of the text).
  bool fail_at(std::string_view message, size_t index);
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peek(std::string_view message);

  bool enter(int& remaining_guard);
  bool open_container();
  bool parse_ident(std::string_view rest);
  // A string whose opening quote is consumed; `out` views the input or `buf`.
  bool parse_string(std::string_view& out, std::string& buf);
  bool parse_escape(std::string& buf);
  bool decode_hex4(uint16_t& out);
  bool ignore_string();
  bool parse_number(Number& out);
  bool ignore_number();
  bool skip_any(bool ignore, bool limit_depth);
  bool unexpected_peek(std::string_view expectation);
  bool unexpected_container_after_open(char close, std::string_view unexpected,
                                       std::string_view expectation);
  bool type_error(std::string_view unexpected, std::string_view expectation);
  template <class T>
  bool read_integer(T& out);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether its first member is still to come.
  std::vector<bool> first_;
  std::string key_buf_;
  std::string value_buf_;
  std::string skip_stack_;
  std::string error_;
};

// Line and column of the character before `index` (bytes from the line start), as the
// position suffix counts them.
std::string position_suffix(std::string_view text, size_t index);

}  // namespace velmora::pb::json
