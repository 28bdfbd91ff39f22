/*
 * Appends JSON text to one string, value by value, adding no commas, colons or brackets between
 * values; the caller supplies those. A value is written first and check() runs after it, entering
 * regrow() once the string's capacity passes the granted amount. A refused grant stops no method:
 * writing continues while the text is discarded.
 */
#include "protocol/runtime/json_writer.h"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cmath>

#include "protocol/runtime/json_base64.h"
#include "protocol/runtime/json_numbers.h"

namespace velmora::pb::json {
namespace {

// 0: written as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  // Filled before the short escapes below, which overwrite their own entries.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class T>
void append_integer(T value, std::string& out) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char e = kEscape[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[i]);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void Writer::bound(std::function<bool(std::size_t)> grow) {
  grow_ = std::move(grow);
  // The storage reserved already counts too, so the check below asks for it at once.
  granted_ = 0;
  check();
}

void Writer::regrow() {
  if (!exceeded_) {
    // Capacity, not length, is charged, and just the part not yet granted: 256 held with 128
    // granted asks for 128.
    const std::size_t more = out_.capacity() - granted_;
    if (grow_(more)) {
      granted_ += more;
      return;
    }
    exceeded_ = true;
  }
  // Past the bound: what is written from now on is dropped as it comes, a little at a time.
  constexpr std::size_t kKeptWhileExceeded = 4096;
  // Swapping with a fresh string releases the storage, which clear() would keep. Later overflows
  // land here again without asking grow_.
  std::string().swap(out_);
  granted_ = kKeptWhileExceeded;
}

void Writer::string(std::string_view text) {
  append_json_string(text, out_);
  check();
}

void Writer::int32(int32_t value) {
  append_integer(value, out_);
  check();
}
void Writer::uint32(uint32_t value) {
  append_integer(value, out_);
  check();
}

void Writer::int64(int64_t value) {
  out_.push_back('"');
  append_integer(value, out_);
  out_.push_back('"');
  check();
}

void Writer::uint64(uint64_t value) {
  out_.push_back('"');
  append_integer(value, out_);
  out_.push_back('"');
  check();
}

void Writer::float64(double value) {
  if (std::isnan(value)) {
    // JSON has no literal for these values, hence the quotes.
    out_.append("\"NaN\"");
  } else if (std::isinf(value)) {
    out_.append(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    append_double(value, out_);
  }
  check();
}

void Writer::bytes(std::string_view value) {
  out_.push_back('"');
  append_base64(value, out_);
  out_.push_back('"');
  check();
}

bool Writer::enumeration(int32_t value, std::span<const EnumValue> values) {
  for (const auto& v : values) {
    // The first match wins when several names share a number; without a match nothing is appended.
    if (v.number == value) {
      out_.push_back('"');
      out_.append(v.name);
      out_.push_back('"');
      check();
      return true;
    }
  }
  error_ = fmt::format("Invalid variant {}", value);
  return false;
}

}  // namespace velmora::pb::json
