/*
 * Reads JSON on demand: the caller opens a container, asks for each key or element, and reads or
 * skips its value before asking for the next. A key is followed by a call to colon, and finish
 * checks that nothing but whitespace remains. All methods share the cursor pos_ over text_; a
 * failure stores its text and position in error_ and returns false or Next::kError. depth_ counts
 * open containers against the limit, and first_ holds one flag per container opened for reading,
 * telling whether a comma is due.
 */
#include "protocol/runtime/json_reader.h"

#include <fmt/format.h>
#include <algorithm>

#include "protocol/runtime/debug_text.h"
#include "protocol/runtime/json_base64.h"
#include "protocol/runtime/json_numbers.h"

namespace velmora::pb::json {
namespace {

// The single text for a number field given a JSON number it cannot hold or a value of a wrong
// kind; bad number strings get the text of their own parser.
constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum Content";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shifts bind tighter than `|`, so each byte is a marker plus its slice of bits: U+20AC gives 0xE2
// 0x82 0xAC. Surrogates must be rejected or paired before the call.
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

// Accepts well-formed UTF-8 only: truncated sequences, overlong forms, surrogates and values above
// 0x10FFFF are refused.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
    // bytes, so neither is accepted as a first byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // `min` catches overlong forms the first byte lets through: E0 80 80 decodes to 0, below
    // 0x800. F4 90 80 80 decodes to 0x110000 and fails the upper bound.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// `kind` tells which one of the three values is set. kSigned is used for negative integers only,
// so code that checks ranges can rely on `i` being below zero.
struct Reader::Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Lines count from 1 and columns are bytes, not characters. An index just after a newline gives
// column 0 of the new line.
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

// Replaces any earlier error text. The constant false result lets callers fail in one return
// statement.
bool Reader::fail_at(std::string_view message, size_t index) {
  error_.assign(message);
  error_.append(position_suffix(text_, index));
  return false;
}

// Used while the offending byte is only peeked at. In {"a":x} the x is at index 5, and the failure
// says column 6.
bool Reader::fail_peek(std::string_view message) {
  return fail_at(message, std::min(text_.size(), pos_ + 1));
}

bool Reader::fail(std::string_view message) {
  return fail_here(message);
}

// next_key does not compare keys, so noticing a repeated field is the caller's task.
bool Reader::fail_duplicate(std::string_view json_name) {
  return fail_here(fmt::format("duplicate field `{}`", json_name));
}

// Returns the byte as unsigned, so that a byte of 0x80 or more cannot be mistaken for the -1 of
// the end. The byte itself stays unread.
int Reader::peek_ws() {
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

// Must run before the bracket is consumed, since fail_peek places the failure on it. Nesting of
// exactly kMaxDepth is allowed, and whoever closes the container lowers depth_ again.
bool Reader::open_container() {
  if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
  return true;
}

// Does not look at what follows the literal: in "nullx" the x is left for the next call to refuse.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail_here(kEofValue);
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool Reader::decode_hex4(uint16_t& out) {
  // A cut-off escape counts as the end of the string, and the cursor moves to the end so that the
  // position agrees.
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

// Appends to `buf` without clearing it, because parse_string has already put the text before the
// escape there.
bool Reader::parse_escape(std::string& buf) {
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
  // A low surrogate cannot come first, so it fails before a second escape is looked for.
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
  // Joins ten bits from each half: D834 and DD1E give 0x34 << 10 | 0x11E = 0xD11E, plus 0x10000 =
  // U+1D11E.
  push_utf8(0x10000 + ((static_cast<uint32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00u)), buf);
  return true;
}

// Copies nothing unless an escape occurs: `out` then views the input, otherwise `buf`. The next
// use of the same buffer can change a view that points to it.
bool Reader::parse_string(std::string_view& out, std::string& buf) {
  const size_t n = text_.size();
  size_t start = pos_;
  bool copied = false;
  bool non_ascii = false;
  for (;;) {
    while (pos_ < n) {
      // Without the unsigned cast, bytes from 0x80 up could compare as negative and be taken for
      // control characters.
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
      ++pos_;
      // The text reaching us is not always checked UTF-8 (it comes from Redis).
      if (non_ascii && !valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (!copied) buf.clear();
      copied = true;
      // Saves the raw run before the escape. For ab\ncd with a written escape, "ab" is appended
      // here, the newline by parse_escape and "cd" at the closing quote.
      buf.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape(buf)) return false;
      start = pos_;
      continue;
    }
    // The control character is consumed first, so the reported position covers it.
    ++pos_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Follows parse_string's scan but leaves the buffers alone and does not check UTF-8, so malformed
// bytes under an unknown key pass.
bool Reader::ignore_string() {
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

// The caller must have seen '-' or a digit at pos_. Integers come back exact while they fit 64
// bits; a fraction, an exponent or a larger integer makes the result a double.
bool Reader::parse_number(Number& out) {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_here(kEofValue);
  const char first = text_[pos_++];
  if (first == '0') {
    // A zero must stand alone before the point or exponent, so 01 fails at its second digit.
    if (!at_end() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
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
        // 1e2147483648 fails here with any further digits unread, while a zero mantissa or a
        // negative power reads on to the end of the number.
        if (positive_exp && nonzero) return fail_here("number out of range");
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
      // Compares against the room left for this digit before multiplying, so the arithmetic cannot
      // wrap. A longer integer falls through to the double path.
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
      // -0 has no integer form that keeps the sign, so it becomes the double -0.0. A magnitude of
      // 2^63 is still accepted as INT64_MIN.
      if (mag != 0 && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out.kind = Number::kSigned;
        out.i = static_cast<int64_t>(0 - mag);
        return true;
      }
    }
  }
  out.kind = Number::kFloat;
  // Fails when the value rounds to infinity, as 1e400 does.
  if (!json_number_to_double(text, out.f)) return fail_here("number out of range");
  return true;
}

// Uses one failure text throughout and checks no range: 1e400 is skipped where parse_number would
// fail.
bool Reader::ignore_number() {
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

// One value of any kind, iteratively. `ignore` is the mode for values under unknown keys:
// strings and numbers only checked for syntax. The other mode reads the value in full, as a
// value of a field is read. `limit_depth` counts the containers against the depth limit.
bool Reader::skip_any(bool ignore, bool limit_depth) {
  // Holds one '[' or '{' per open container, in a member so its memory is reused. Nesting
  // therefore takes heap and not call stack, which matters when the depth is not limited.
  std::string& stack = skip_stack_;
  stack.clear();
  const auto close_of = [](char frame) { return frame == '[' ? ']' : '}'; };
  const auto close_frame = [&] {
    stack.pop_back();
    if (limit_depth) --depth_;
  };
  std::string_view ignored;
  Number number;
  int c;
  // kValue expects a value, kAfterValue a comma or the closing bracket of the innermost container,
  // and kKey a key with its colon.
  enum { kValue, kAfterValue, kKey } state = kValue;
  for (;;) {
    switch (state) {
      case kValue: {
        c = peek_ws();
        switch (c) {
          case -1:
            return fail_peek(kEofValue);
          case 'n':
            ++pos_;
            if (!parse_ident("ull")) return false;
            break;
          case 't':
            ++pos_;
            if (!parse_ident("rue")) return false;
            break;
          case 'f':
            ++pos_;
            if (!parse_ident("alse")) return false;
            break;
          case '"':
            ++pos_;
            // Only the full mode decodes the string, and so also reports unpaired surrogates and
            // bad UTF-8.
            if (!(ignore ? ignore_string() : parse_string(ignored, value_buf_))) return false;
            break;
          case '[':
          case '{': {
            if (limit_depth && !open_container()) return false;
            ++pos_;
            stack.push_back(static_cast<char>(c));
            const int d = peek_ws();
            // An empty container closes at once and then counts as a finished value. This is the
            // only place where a bracket may close without an element before it.
            if (d == close_of(static_cast<char>(c))) {
              ++pos_;
              close_frame();
              break;
            }
            if (d == -1) return fail_peek(c == '[' ? kEofList : kEofObject);
            if (c == '{') {
              state = kKey;
              continue;
            }
            continue;  // first element
          }
          default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
              if (!(ignore ? ignore_number() : parse_number(number))) return false;
              break;
            }
            return fail_peek("expected value");
        }
        state = kAfterValue;
        continue;
      }
      case kAfterValue: {
        // The outermost value is complete; what follows it is left unread for the caller.
        if (stack.empty()) return true;
        const char frame = stack.back();
        c = peek_ws();
        if (c == close_of(frame)) {
          ++pos_;
          close_frame();
          continue;
        }
        if (c == -1) return fail_peek(frame == '[' ? kEofList : kEofObject);
        if (c != ',')
          return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        const int d = peek_ws();
        // Checked here because kValue and kKey would report a closing bracket after a comma with a
        // less exact text.
        if (d == close_of(frame)) return fail_peek("trailing comma");
        if (d == -1) return fail_peek(kEofValue);
        state = frame == '[' ? kValue : kKey;
        continue;
      }
      case kKey: {
        c = peek_ws();
        if (c == -1) return fail_peek(kEofObject);
        if (c != '"') return fail_peek("key must be a string");
        ++pos_;
        // In the full mode this overwrites key_buf_, so a key view from next_key that points there
        // does not survive.
        if (!(ignore ? ignore_string() : parse_string(ignored, key_buf_))) return false;
        if (!colon()) return false;
        state = kValue;
        continue;
      }
    }
  }
}

// Containers inside the skipped value do not count against the depth limit; the explicit stack in
// skip_any carries them.
bool Reader::skip_value() {
  return skip_any(true, false);
}

// Counts nested containers on top of those already open, and depth_ is back at its old value after
// success.
bool Reader::skip_value_within_depth() {
  return skip_any(true, true);
}

// Takes a JSON number only: "7" in quotes is refused as a string and 7.0 as a floating point,
// unlike read_uint32, which accepts the quoted form.
bool Reader::read_native_u32(uint32_t& out) {
  constexpr std::string_view kU32 = "u32";
  const int c = peek_ws();
  if (c == -1) return fail_peek(kEofValue);
  if (c != '-' && !is_digit(static_cast<char>(c))) return unexpected_peek(kU32);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u > UINT32_MAX) {
        return fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.u, kU32));
      }
      out = static_cast<uint32_t>(n.u);
      return true;
    case Number::kSigned:
      // kSigned is always negative, so no range check is needed before refusing it.
      return fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, kU32));
    case Number::kFloat:
      break;
  }
  std::string desc = "floating point `";
  append_double(n.f, desc);
  desc.push_back('`');
  return type_error(desc, kU32);
}

// For a caller that cannot use the coming value. Running out of text is reported as such, before
// the kind of value is considered.
bool Reader::fail_unexpected(std::string_view expectation) {
  if (peek_ws() == -1) return fail_peek(kEofValue);
  return unexpected_peek(expectation);
}

// Closes an array whose elements the caller has finished reading without asking next_element for
// the end. A further element is refused as trailing characters.
bool Reader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    // first_ and depth_ were both raised when the array was opened and must drop together, or
    // later commas and depth checks go wrong.
    first_.pop_back();
    --depth_;
    return true;
  }
  if (c == -1) return fail_peek(kEofList);
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

// The failure is placed at pos_, so a scalar has to be consumed before the call for the position
// to cover it.
bool Reader::type_error(std::string_view unexpected, std::string_view expectation) {
  return fail_here(fmt::format("invalid type: {}, expected {}", unexpected, expectation));
}

// A value of the wrong kind: scalars are read to describe them, an array or object is
// left unread.
bool Reader::unexpected_peek(std::string_view expectation) {
  // Whitespace must already be skipped. The 0 used at the end of the text matches no case and ends
  // in "expected value".
  const int c = at_end() ? 0 : static_cast<unsigned char>(text_[pos_]);
  switch (c) {
    case 'n':
      ++pos_;
      // A misspelled literal keeps its own syntax error; type_error runs only when the word is
      // complete. The result is false either way.
      return parse_ident("ull") && type_error("null", expectation);
    case 't':
      ++pos_;
      return parse_ident("rue") && type_error("boolean `true`", expectation);
    case 'f':
      ++pos_;
      return parse_ident("alse") && type_error("boolean `false`", expectation);
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string(s, value_buf_)) return false;
      std::string desc = "string ";
      // The string is quoted in the message through debug_string rather than pasted in raw.
      debug_string(s, desc);
      return type_error(desc, expectation);
    }
    case '[':
      return type_error("sequence", expectation);
    case '{':
      return type_error("map", expectation);
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number n;
    if (!parse_number(n)) return false;
    std::string desc;
    switch (n.kind) {
      case Number::kUnsigned:
        desc = fmt::format("integer `{}`", n.u);
        break;
      case Number::kSigned:
        desc = fmt::format("integer `{}`", n.i);
        break;
      case Number::kFloat:
        desc = "floating point `";
        append_double(n.f, desc);
        desc.push_back('`');
        break;
    }
    return type_error(desc, expectation);
  }
  return fail_peek("expected value");
}

// An array or object, its opening bracket consumed, stands where the expectation does not
// allow one: what follows up to the first element is consumed before the failure is placed.
bool Reader::unexpected_container_after_open(char close, std::string_view unexpected,
                                             std::string_view expectation) {
  // For "[ ]" the closing bracket is consumed too, so the position falls after it; for "[ 1" it
  // falls just before the 1.
  const int c = peek_ws();
  if (c == close) {
    ++pos_;
  } else if (close == ']' && c == ',') {
    ++pos_;
    peek_ws();
  }
  return type_error(unexpected, expectation);
}

// On success the caller goes on with next_key until Next::kEnd, which undoes the depth and flag
// set here.
bool Reader::begin_message(std::string_view expectation) {
  const int c = peek_ws();
  if (c == '{') {
    if (!open_container()) return false;
    ++pos_;
    first_.push_back(true);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  if (c == '[') {
    // An array is really opened before it is refused, so one beyond the depth limit reports the
    // recursion limit instead of its type.
    if (!open_container()) return false;
    ++pos_;
    return unexpected_container_after_open(']', "sequence", expectation);
  }
  return unexpected_peek(expectation);
}

// Differs from begin_message in its treatment of an array, which is left unread and reported by
// unexpected_peek.
bool Reader::begin_map() {
  const int c = peek_ws();
  if (c == '{') {
    if (!open_container()) return false;
    ++pos_;
    first_.push_back(true);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  return unexpected_peek("a map");
}

bool Reader::begin_array() {
  const int c = peek_ws();
  if (c == '[') {
    if (!open_container()) return false;
    ++pos_;
    // True means no element has been read yet, so next_element does not ask for a comma.
    first_.push_back(true);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  return unexpected_peek("a sequence");
}

// Reads up to and including the key; the caller then calls colon and takes the value. At the
// closing brace it drops the container's flag and depth and returns Next::kEnd.
Next Reader::next_key(std::string_view& key) {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return Next::kEnd;
  }
  if (c == -1) {
    fail_peek(kEofObject);
    return Next::kError;
  }
  // From the second key on a comma is required. After it neither a closing brace nor the end of
  // the text will do, and the latter is reported as a missing value.
  if (!first_.back()) {
    if (c != ',') {
      fail_peek("expected `,` or `}`");
      return Next::kError;
    }
    ++pos_;
    c = peek_ws();
    if (c == '}') {
      fail_peek("trailing comma");
      return Next::kError;
    }
    if (c == -1) {
      fail_peek(kEofValue);
      return Next::kError;
    }
  }
  first_.back() = false;
  if (c != '"') {
    fail_peek("key must be a string");
    return Next::kError;
  }
  ++pos_;
  // The key may point into key_buf_, so it has to be used or copied before the next key is read.
  return parse_string(key, key_buf_) ? Next::kItem : Next::kError;
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_peek(c == -1 ? kEofObject : "expected `:`");
}

// Stops in front of the element without reading it. If the caller does not consume it, the next
// call finds no comma and fails.
Next Reader::next_element() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return Next::kEnd;
  }
  if (c == -1) {
    fail_peek(kEofList);
    return Next::kError;
  }
  if (!first_.back()) {
    if (c != ',') {
      fail_peek("expected `,` or `]`");
      return Next::kError;
    }
    ++pos_;
    c = peek_ws();
    if (c == ']') {
      fail_peek("trailing comma");
      return Next::kError;
    }
    if (c == -1) {
      fail_peek(kEofValue);
      return Next::kError;
    }
  }
  first_.back() = false;
  return Next::kItem;
}

// Returns 1 for a null, 0 when something else follows, and -1 on a failure. With 0 only whitespace
// is consumed, so the value can still be read normally.
int Reader::take_null() {
  if (peek_ws() != 'n') return 0;
  ++pos_;
  return parse_ident("ull") ? 1 : -1;
}

// Copies the result out of the input or value_buf_, so `out` does not depend on later reads. It is
// unchanged on failure.
bool Reader::read_string(std::string& out) {
  const int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!parse_string(s, value_buf_)) return false;
    out.assign(s);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  return unexpected_peek("a string");
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't' || c == 'f') {
    ++pos_;
    // Set from the first letter alone, so `out` has changed even if the rest of the literal is
    // wrong and false is returned.
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  if (c == -1) return fail_peek(kEofValue);
  return unexpected_peek("a boolean");
}

bool Reader::read_bytes(std::string& out) {
  const int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!parse_string(s, value_buf_)) return false;
    // Decoding starts after the whole string is read, so its failures are placed after the closing
    // quote and not at the bad character.
    const std::string err = decode_base64(s, out);
    if (!err.empty()) return fail_here(err);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  return unexpected_peek("a base64 string");
}

// Numbers take a JSON string holding the number or a JSON number of the type's range;
// any other value is read in full and then refused.
template <class T>
bool Reader::read_integer(T& out) {
  const int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!parse_string(s, value_buf_)) return false;
    // The overload for T takes the limits from the type, so a value outside its range fails with
    // the parser's own text.
    const auto err = parse_int_text(s, out);
    if (!err.empty()) return fail_here(err);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number n;
    if (!parse_number(n)) return false;
    using L = std::numeric_limits<T>;
    // Comparing as unsigned works for signed T too: for int32_t, 2147483647 passes and 2147483648
    // does not.
    if (n.kind == Number::kUnsigned && n.u <= static_cast<uint64_t>(L::max())) {
      out = static_cast<T>(n.u);
      return true;
    }
    // A kSigned value is below zero, so an unsigned T refuses it and a signed T needs only its
    // lower bound checked.
    if (n.kind == Number::kSigned && L::is_signed && n.i >= static_cast<int64_t>(L::min())) {
      out = static_cast<T>(n.i);
      return true;
    }
    // Also reached by 1.0, 1e3 and -0, which parse_number returns as doubles even though they are
    // whole numbers.
    return fail_here(kNoMatch);
  }
  // Reading the value in full lets a syntax error or excess depth inside it be reported ahead of
  // the mismatch, and places the mismatch after the value.
  if (!skip_any(false, true)) return false;
  return fail_here(kNoMatch);
}

bool Reader::read_int32(int32_t& out) {
  return read_integer(out);
}
bool Reader::read_uint32(uint32_t& out) {
  return read_integer(out);
}
bool Reader::read_int64(int64_t& out) {
  return read_integer(out);
}
bool Reader::read_uint64(uint64_t& out) {
  return read_integer(out);
}

// The quoted form accepts more than the bare one: "nan", "inf" and "1e400" in quotes succeed,
// while a bare 1e400 fails as out of range.
bool Reader::read_double(double& out) {
  const int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!parse_string(s, value_buf_)) return false;
    const auto err = parse_float_text(s, out);
    if (!err.empty()) return fail_here(err);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
      case Number::kUnsigned:
        // Integers above 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(n.u);
        break;
      case Number::kSigned:
        out = static_cast<double>(n.i);
        break;
      case Number::kFloat:
        out = n.f;
        break;
    }
    return true;
  }
  if (!skip_any(false, true)) return false;
  return fail_here(kNoMatch);
}

// Accepts a listed name in its exact letter case, or a listed number. Numbers that are not in
// info.values are refused, not passed on as unknown.
bool Reader::read_enum(int32_t& out, const EnumInfo& info) {
  const int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!parse_string(s, value_buf_)) return false;
    for (const auto& v : info.values) {
      if (v.name == s) {
        out = v.number;
        return true;
      }
    }
    return fail_here(fmt::format("unknown variant `{}`, expected {}", s, info.variants));
  }
  if (c == -1) return fail_peek(kEofValue);
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number n;
    if (!parse_number(n)) return false;
    // Even a whole value such as 1.0 is refused here, as a type error that names the number.
    if (n.kind == Number::kFloat) {
      std::string desc = "floating point `";
      append_double(n.f, desc);
      desc.push_back('`');
      return type_error(desc, info.expectation);
    }
    // One bound is enough for each kind, since kUnsigned has no negative values and kSigned has no
    // positive ones. The check must precede the casts below, which would otherwise change the
    // value.
    const bool fits = n.kind == Number::kUnsigned ? n.u <= INT32_MAX : n.i >= INT32_MIN;
    if (fits) {
      const auto v =
          n.kind == Number::kUnsigned ? static_cast<int32_t>(n.u) : static_cast<int32_t>(n.i);
      for (const auto& e : info.values) {
        if (e.number == v) {
          out = v;
          return true;
        }
      }
    }
    // Numbers too large for int32_t and numbers missing from the list end in the same failure, so
    // it is printed from the 64-bit value.
    const std::string num =
        n.kind == Number::kUnsigned ? fmt::format("{}", n.u) : fmt::format("{}", n.i);
    return fail_here(
        fmt::format("invalid value: integer `{}`, expected {}", num, info.expectation));
  }
  if (c == '[' || c == '{') {
    // The bracket is consumed here, unlike in unexpected_peek, so the failure is placed further on
    // and the depth limit can be reported first.
    if (!open_container()) return false;
    ++pos_;
    return unexpected_container_after_open(c == '[' ? ']' : '}', c == '[' ? "sequence" : "map",
                                           info.expectation);
  }
  return unexpected_peek(info.expectation);
}

// To be called after the outermost value, since the reading methods stop right behind their value
// and do not look at what follows.
bool Reader::finish() {
  if (peek_ws() != -1) return fail_peek("trailing characters");
  return true;
}

}  // namespace velmora::pb::json
