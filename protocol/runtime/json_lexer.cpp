/*
 * Reads JSON tokens from text_ by moving one cursor, pos_, and reports a failure by writing error_
 * and returning false, which callers pass straight up. Escapes flow from parse_string through
 * parse_escape and decode_hex4 into the caller's buffer, while a string without escapes is handed
 * out as a view of the input. Numbers end as a 64-bit integer or, through json_number_to_double,
 * as a double. The ignore methods walk the same tokens without producing a value. For strings and
 * literals the caller has already consumed the first character; for numbers it has not.
 */
#include "protocol/runtime/json_lexer.h"

#include <fmt/format.h>
#include <algorithm>

#include "platform/text/utf8.h"
#include "protocol/runtime/json_numbers.h"

namespace velmora::pb::json {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes. Surrogates are not checked here, so parse_escape
// has to reject or pair them first. U+00E9 gives 0xC3 0xA9.
void push_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string position_suffix(std::string_view text, size_t index) {
  index = std::min(index, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start);
}

bool Lexer::fail_at(std::string_view message, size_t index) {
  error_.assign(message);
  error_.append(position_suffix(text_, index));
  return false;
}

// The offending byte is still unread, so one is added to make the position cover it; at the end of
// the text there is nothing to add.
bool Lexer::fail_peek(std::string_view message) {
  return fail_at(message, std::min(text_.size(), pos_ + 1));
}

bool Lexer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail_here(kEofValue);
    // The wrong character is consumed before the failure, so the column includes it: "nulx" fails
    // at column 4.
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool Lexer::decode_hex4(uint16_t& out) {
  // With fewer than four bytes left the end of the text is reported, even if one of those bytes is
  // no hex digit.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail_here(kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[pos_++]);
    if (v < 0) return fail_here("invalid escape");
    n = n << 4 | static_cast<unsigned>(v);
  }
  out = static_cast<uint16_t>(n);
  return true;
}

// Runs with the backslash already consumed and appends the decoded character to `buf`.
bool Lexer::parse_escape(std::string& buf) {
  if (at_end()) return fail_here(kEofString);
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      buf.push_back('"');
      return true;
    case '\\':
      buf.push_back('\\');
      return true;
    case '/':
      buf.push_back('/');
      return true;
    case 'b':
      buf.push_back('\b');
      return true;
    case 'f':
      buf.push_back('\f');
      return true;
    case 'n':
      buf.push_back('\n');
      return true;
    case 'r':
      buf.push_back('\r');
      return true;
    case 't':
      buf.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  uint16_t n1 = 0;
  if (!decode_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(n1, buf);
    return true;
  }
  // A high surrogate must be followed by the escape of a low one.
  if (at_end()) return fail_here(kEofString);
  if (text_[pos_++] != '\\') return fail_here("unexpected end of hex escape");
  if (at_end()) return fail_here(kEofString);
  if (text_[pos_++] != 'u') return fail_here("unexpected end of hex escape");
  uint16_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Each surrogate carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, plus 0x10000
  // = U+1F600.
  push_utf8(0x10000 + ((static_cast<uint32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00u)), buf);
  return true;
}

// `out` stays usable only while the input, or `buf` after an escape, is left unchanged.
bool Lexer::parse_string(std::string_view& out, std::string& buf) {
  const size_t n = text_.size();
  size_t start = pos_;
  bool copied = false;
  bool non_ascii = false;
  for (;;) {
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++pos_;
    }
    if (pos_ == n) return fail_here(kEofString);
    const char c = text_[pos_];
    if (c == '"') {
      if (copied) {
        buf.append(text_.data() + start, pos_ - start);
        out = buf;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      // The closing quote is consumed before the UTF-8 check, so a failure is placed after it.
      ++pos_;
      // The text reaching us is not always checked UTF-8 (it comes from Redis).
      if (non_ascii && !text::valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // The buffer is cleared at the first escape only; later escapes append to what is already
      // decoded.
      if (!copied) buf.clear();
      copied = true;
      buf.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape(buf)) return false;
      // The next raw run begins after the escape, and is appended at the following escape or
      // closing quote.
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Checks escapes and control characters but not UTF-8, and needs no buffer.
bool Lexer::ignore_string() {
  const size_t n = text_.size();
  for (;;) {
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) return fail_here(kEofString);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    if (at_end()) return fail_here(kEofString);
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        // Skipped text is not interpreted, so surrogates are not paired here.
        uint16_t ignored = 0;
        if (!decode_hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// The byte at pos_ is read without an end check, so the caller must have peeked it.
bool Lexer::parse_number(Number& out) {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_here(kEofValue);
  const char first = text_[pos_++];
  if (first == '0') {
    if (!at_end() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  // Records whether any mantissa digit is non-zero, because 0e99999999999 is still zero and must
  // not fail as out of range.
  bool nonzero = first != '0';
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    const size_t digits = pos_;
    while (!at_end() && is_digit(text_[pos_])) nonzero |= text_[pos_++] != '0';
    if (pos_ == digits) return fail_peek(at_end() ? kEofValue : "invalid number");
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    bool positive_exp = true;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-'))
      positive_exp = text_[pos_++] == '+';
    if (at_end()) return fail_here(kEofValue);
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    int64_t exp = text_[pos_ - 1] - '0';
    while (!at_end() && is_digit(text_[pos_])) {
      exp = exp * 10 + (text_[pos_++] - '0');
      // An exponent beyond 32 bits is out of range at once for a non-zero positive power.
      if (exp > INT32_MAX) {
        if (positive_exp && nonzero) return fail_here("number out of range");
        // The clamp keeps `exp` from overflowing on long digit runs. It serves this range check
        // only; the value is computed from the text.
        exp = INT32_MAX;
      }
    }
  }
  const std::string_view text = text_.substr(start, pos_ - start);
  if (!is_float) {
    uint64_t mag = 0;
    bool overflow = false;
    for (char c : text.substr(negative ? 1 : 0)) {
      const unsigned d = static_cast<unsigned>(c - '0');
      // Tests before multiplying, so `mag` never wraps: after 1844674407370955161 a final 5 still
      // fits and a 6 does not. On overflow the number is read as a double.
      if (mag > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out.kind = Number::kUnsigned;
        out.u = mag;
        return true;
      }
      // "-0" is left to the double path, which keeps its sign. The limit of INT64_MAX + 1 lets
      // INT64_MIN through.
      if (mag != 0 && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out.kind = Number::kSigned;
        // Negating in unsigned arithmetic avoids signed overflow for INT64_MIN.
        out.i = static_cast<int64_t>(0 - mag);
        return true;
      }
    }
  }
  out.kind = Number::kFloat;
  if (!json_number_to_double(text, out.f)) return fail_here("number out of range");
  return true;
}

// Checks the grammar without a range check, so 1e999 passes. A text that ends inside the number is
// "invalid number" here, where parse_number reports the end of the text.
bool Lexer::ignore_number() {
  if (text_[pos_] == '-') ++pos_;
  if (at_end()) return fail_here("invalid number");
  const char first = text_[pos_++];
  if (first == '0') {
    if (!at_end() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    const size_t digits = pos_;
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits) return fail_peek("invalid number");
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail_here("invalid number");
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  return true;
}

}  // namespace velmora::pb::json
