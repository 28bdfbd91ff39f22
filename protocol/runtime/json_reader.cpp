#include "protocol/runtime/json_reader.h"

#include <fmt/format.h>

#include "protocol/runtime/debug_text.h"
#include "protocol/runtime/json_base64.h"
#include "protocol/runtime/json_numbers.h"

namespace velmora::pb::json {
namespace {

constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum Content";

}  // namespace

bool Reader::fail(std::string_view message) {
  return fail_here(message);
}

bool Reader::fail_duplicate(std::string_view json_name) {
  return fail_here(fmt::format("duplicate field `{}`", json_name));
}

bool Reader::open_container() {
  if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
  return true;
}

// One value of any kind, iteratively. `ignore` is the mode for values under unknown keys:
// strings and numbers only checked for syntax. The other mode reads the value in full, as a
// value of a field is read. `limit_depth` counts the containers against the depth limit.
bool Reader::skip_any(bool ignore, bool limit_depth) {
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
            if (!(ignore ? ignore_string() : parse_string(ignored, value_buf_))) return false;
            break;
          case '[':
          case '{': {
            if (limit_depth && !open_container()) return false;
            ++pos_;
            stack.push_back(static_cast<char>(c));
            const int d = peek_ws();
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
        if (!(ignore ? ignore_string() : parse_string(ignored, key_buf_))) return false;
        if (!colon()) return false;
        state = kValue;
        continue;
      }
    }
  }
}

bool Reader::skip_value() {
  return skip_any(true, false);
}

bool Reader::skip_value_within_depth() {
  return skip_any(true, true);
}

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
      return fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, kU32));
    case Number::kFloat:
      break;
  }
  std::string desc = "floating point `";
  append_double(n.f, desc);
  desc.push_back('`');
  return type_error(desc, kU32);
}

bool Reader::fail_unexpected(std::string_view expectation) {
  if (peek_ws() == -1) return fail_peek(kEofValue);
  return unexpected_peek(expectation);
}

bool Reader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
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

bool Reader::type_error(std::string_view unexpected, std::string_view expectation) {
  return fail_here(fmt::format("invalid type: {}, expected {}", unexpected, expectation));
}

// A value of the wrong kind: scalars are read to describe them, an array or object is
// left unread.
bool Reader::unexpected_peek(std::string_view expectation) {
  const int c = at_end() ? 0 : static_cast<unsigned char>(text_[pos_]);
  switch (c) {
    case 'n':
      ++pos_;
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
  const int c = peek_ws();
  if (c == close) {
    ++pos_;
  } else if (close == ']' && c == ',') {
    ++pos_;
    peek_ws();
  }
  return type_error(unexpected, expectation);
}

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
    if (!open_container()) return false;
    ++pos_;
    return unexpected_container_after_open(']', "sequence", expectation);
  }
  return unexpected_peek(expectation);
}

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
    first_.push_back(true);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  return unexpected_peek("a sequence");
}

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

int Reader::take_null() {
  if (peek_ws() != 'n') return 0;
  ++pos_;
  return parse_ident("ull") ? 1 : -1;
}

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
    const auto err = parse_int_text(s, out);
    if (!err.empty()) return fail_here(err);
    return true;
  }
  if (c == -1) return fail_peek(kEofValue);
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number n;
    if (!parse_number(n)) return false;
    using L = std::numeric_limits<T>;
    if (n.kind == Number::kUnsigned && n.u <= static_cast<uint64_t>(L::max())) {
      out = static_cast<T>(n.u);
      return true;
    }
    if (n.kind == Number::kSigned && L::is_signed && n.i >= static_cast<int64_t>(L::min())) {
      out = static_cast<T>(n.i);
      return true;
    }
    return fail_here(kNoMatch);
  }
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
    if (n.kind == Number::kFloat) {
      std::string desc = "floating point `";
      append_double(n.f, desc);
      desc.push_back('`');
      return type_error(desc, info.expectation);
    }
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
    const std::string num =
        n.kind == Number::kUnsigned ? fmt::format("{}", n.u) : fmt::format("{}", n.i);
    return fail_here(
        fmt::format("invalid value: integer `{}`, expected {}", num, info.expectation));
  }
  if (c == '[' || c == '{') {
    if (!open_container()) return false;
    ++pos_;
    return unexpected_container_after_open(c == '[' ? ']' : '}', c == '[' ? "sequence" : "map",
                                           info.expectation);
  }
  return unexpected_peek(info.expectation);
}

bool Reader::finish() {
  if (peek_ws() != -1) return fail_peek("trailing characters");
  return true;
}

}  // namespace velmora::pb::json
