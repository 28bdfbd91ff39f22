#pragma once

// The token level of the JSON reader: whitespace, literals, strings and numbers read from
// the input text, and the failure text with its position. The value reader (json_reader.h)
// builds on it; nothing else uses it directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::pb::json {

// Line and column of the character before `index` (bytes from the line start), as the
// position suffix counts them.
std::string position_suffix(std::string_view text, size_t index);

class Lexer {
 public:
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }
  bool failed() const { return !error_.empty(); }

 protected:
  explicit Lexer(std::string_view text) : text_(text) {}

  static constexpr std::string_view kEofValue = "EOF while parsing a value";
  static constexpr std::string_view kEofObject = "EOF while parsing an object";
  static constexpr std::string_view kEofList = "EOF while parsing a list";
  static constexpr std::string_view kEofString = "EOF while parsing a string";

  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Whitespace skipped; the next byte, or -1 at the end of the text. Defined here: the
  // value reader calls it before every value.
  int peek_ws() {
    const size_t n = text_.size();
    while (pos_ < n) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return -1;
  }
  bool at_end() const { return pos_ >= text_.size(); }

  // Failure at the last consumed character, or at the next one (the end counts as the last
  // character of the text).
  bool fail_at(std::string_view message, size_t index);
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peek(std::string_view message);

  // The rest of a literal whose first character is consumed.
  bool parse_ident(std::string_view rest);
  // A string whose opening quote is consumed; `out` views the input or `buf`.
  bool parse_string(std::string_view& out, std::string& buf);
  bool parse_escape(std::string& buf);
  bool decode_hex4(uint16_t& out);
  // A string whose opening quote is consumed, checked for syntax only.
  bool ignore_string();
  // A number at the current character ('-' or a digit).
  bool parse_number(Number& out);
  bool ignore_number();

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace velmora::pb::json
