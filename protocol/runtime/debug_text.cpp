/*
 * Renders single values as debug text appended to the caller's string. For strings, runs of plain
 * ASCII are copied whole, and any other character is decoded, then escaped or encoded again. Both
 * float widths share one template, which takes the shortest digits from std::to_chars and places
 * the decimal point itself. No state is kept between calls, and ICU supplies the character
 * properties that decide what is escaped.
 */
#include "protocol/runtime/debug_text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velmora::pb {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `pos`, advancing it. An ill-formed sequence yields
// U+FFFD and consumes one byte, so rendering never stops at bad input.
char32_t next_code_point(std::string_view s, size_t& pos) {
  // The first byte is read without a check, so pos must be below s.size() on entry.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // min is the smallest code point that needs this length. Lead bytes 0xC0 and 0xC1 could only
  // begin overlong forms, and those above 0xF4 would pass U+10FFFF, so they drop to the last
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // A sequence cut off by the end of the text gives one replacement per byte: for a final E2 82,
  // first E2 fails here, then 82 fails as a lead byte.
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the byte patterns alone let through: E0 80 80 gives 0, below its min of 0x800; F4
  // 90 80 80 gives 0x110000; ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

// Rust's notion of printable: everything but the general categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp and Zs, with the ordinary space kept printable.
bool is_printable(char32_t cp) {
  // Tested first because the space itself belongs to U_SPACE_SEPARATOR, which is refused below.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_unicode_escape(char32_t cp, std::string& out) {
  // Eight characters are enough, as the largest code point, 10FFFF, has six hex digits. They come
  // out in lower case without padding.
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
  out.append("\\u{");
  out.append(buf, end);
  out.push_back('}');
}

// Shortest round-trip digits of a finite non-zero magnitude, as Rust's `{:?}` prints
// floats: plain decimal for 1e-4 <= |v| < 1e16, scientific ("1e-7", "1.5e16") otherwise.
template <class F>
void append_float(F value, std::string& out) {
  // NaN is handled before the sign, so a NaN with its sign bit set prints no minus.
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  // The sign bit is read instead of comparing with zero, so negative zero prints as -0.0.
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (std::isinf(value)) {
    out.append("inf");
    return;
  }
  if (value == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  // For 1234.5 this writes 1.2345e+03, from which the code below takes the digits 12345 and exp10
  // = 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  const char* exp_begin = buf + e_pos + 1;
  // std::from_chars accepts a minus sign but not a plus.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, end, exp10);

  const int n = static_cast<int>(digits.size());
  // The bounds are rounded to F, so the float nearest to 1e-4 equals its bound and prints in plain
  // decimal.
  if (value >= static_cast<F>(1e-4) && value < static_cast<F>(1e16)) {
    // The decimal point sits after digit number exp10 + 1.
    const int point = exp10 + 1;
    // The three layouts by example: 0.00015 has digits 15 and point -3, so three zeros go in
    // front; 1500 has digits 15 and point 4, so two zeros and ".0" follow; 1234.5 has point 4 and
    // is split after the fourth digit.
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits);
    } else if (point >= n) {
      out.append(digits);
      out.append(static_cast<size_t>(point - n), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  // A single digit gets no point, as in 1e-7. Printing exp10 afresh drops the plus sign and the
  // leading zero that std::to_chars writes, so e-07 becomes e-7.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  char ebuf[8];
  auto [eend, eec] = std::to_chars(ebuf, ebuf + sizeof ebuf, exp10);
  out.append(ebuf, eend);
}

}  // namespace

void debug_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of plain printable ASCII are copied as they stand.
    size_t run = pos;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      // Control characters, DEL and all bytes from 0x80 up end the run along with the two escaped
      // characters, so what follows is decoded singly.
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == text.size()) break;

    const char32_t cp = next_code_point(text, pos);
    // pos is already past the character here, so continue resumes the outer loop at the next one.
    switch (cp) {
      case U'\0':
        out.append("\\0");
        continue;
      case U'\t':
        out.append("\\t");
        continue;
      case U'\r':
        out.append("\\r");
        continue;
      case U'\n':
        out.append("\\n");
        continue;
      case U'\\':
        out.append("\\\\");
        continue;
      case U'"':
        out.append("\\\"");
        continue;
      default:
        break;
    }
    // A combining mark such as U+0301 is escaped so that it cannot attach to the character before
    // it.
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) || !is_printable(cp)) {
      append_unicode_escape(cp, out);
    } else {
      append_utf8(cp, out);
    }
  }
  out.push_back('"');
}

void debug_bytes(std::string_view bytes, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(", ");
    // Without the cast to unsigned char, a byte such as 0xFF could turn negative where char is
    // signed and print as a huge number instead of 255.
    debug_uint(static_cast<unsigned char>(bytes[i]), out);
  }
  out.push_back(']');
}

void debug_int(int64_t value, std::string& out) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits and ec is
  // not looked at.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void debug_uint(uint64_t value, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void debug_bool(bool value, std::string& out) {
  out.append(value ? "true" : "false");
}

void debug_float(float value, std::string& out) {
  append_float(value, out);
}

void debug_double(double value, std::string& out) {
  append_float(value, out);
}

void debug_enum(int32_t value, std::span<const EnumValue> names, std::string& out) {
  // When several names share a number, the first in the list wins.
  for (const auto& v : names) {
    if (v.number == value) {
      out.append(v.name);
      return;
    }
  }
  debug_int(value, out);
}

}  // namespace velmora::pb
