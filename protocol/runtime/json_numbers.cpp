/*
 * Converts between doubles or integers and their decimal texts. The parsers check the syntax
 * themselves, or rely on a caller that did, and strip the sign before converting the digits. Both
 * float parsers share decimal_value but treat overflow differently: parse_float_text accepts the
 * infinity, json_number_to_double refuses it. Failures of the text parsers come back as a message
 * without a position, which the caller adds.
 */
#include "protocol/runtime/json_numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velmora::pb::json {

void append_double(double value, std::string& out) {
  // Shortest digits from to_chars in scientific form "d.ddde+XX", then laid out the way the
  // other instances print doubles: plain up to 16 integer digits, 0.000ddd down to 1e-5.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int length = 0;
  // The value must be finite, because the layout depends on finding this 'e'.
  const char* e = static_cast<const char*>(std::memchr(p, 'e', res.ptr - p));
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[length++] = *q;
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is stepped over, while a '-' is kept.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp10);
  // value = digits * 10^k; 10^(kk-1) <= value < 10^kk
  const int k = exp10 - (length - 1);
  // For 1234.5 the digits are 12345 and exp10 is 3, so k is -1 and kk is 4: the point goes after
  // the fourth digit.
  const int kk = length + k;
  // 1e15 has kk 16 and is written out in zeros; 1e16 has kk 17 and takes the exponent form.
  if (0 <= k && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    // For 0.0001 kk is -3, which puts three zeros between the point and the digit.
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
    out.append(ebuf, er.ptr);
  }
}

// `magnitude` is written only on success. When `neg_max` is 0 a "-" is not taken as a sign and
// fails in the loop as an invalid digit.
std::string_view parse_int_text(std::string_view text, uint64_t pos_max, uint64_t neg_max,
                                uint64_t& magnitude, bool& negative) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  negative = false;
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1)
    return "invalid digit found in string";
  if (text[0] == '+') {
    digits.remove_prefix(1);
  } else if (text[0] == '-' && neg_max != 0) {
    negative = true;
    digits.remove_prefix(1);
  }
  // The two limits differ by one for signed types: a 32-bit target takes -2147483648 but not
  // 2147483648.
  const uint64_t limit = negative ? neg_max : pos_max;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const unsigned d = static_cast<unsigned>(c - '0');
    // Left to right, as the digits come: an overflow is reported at the digit causing it.
    if (value > (limit - d) / 10) overflow = true;
    // Returning here means later characters are not looked at: "99999999999x" for a 32-bit target
    // is too large, not an invalid digit.
    if (overflow) {
      return negative ? "number too small to fit in target type"
                      : "number too large to fit in target type";
    }
    value = value * 10 + d;
  }
  magnitude = value;
  return {};
}

namespace {

// Folds ASCII letters of `a` only, so `lower` must already be in lower case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// strtod needs a terminated string; texts up to 63 bytes are copied to the stack instead of the
// heap.
double strtod_view(std::string_view text) {
  char small[64];
  std::string large;
  const char* z;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    z = small;
  } else {
    large.assign(text);
    z = large.c_str();
  }
  return std::strtod(z, nullptr);
}

// Correctly rounded value of a decimal text without sign; out-of-range values become
// infinity or zero.
double decimal_value(std::string_view text) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars leaves `v` unset when out of range, so such texts go to strtod, which turns 1e400
  // into infinity.
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return v;
  return strtod_view(text);
}

}  // namespace

// The grammar is scanned by hand because strtod also takes forms such as hexadecimal. ".5" and
// "5." pass, "." does not, and 1e400 succeeds as infinity.
std::string_view parse_float_text(std::string_view text, double& out) {
  if (text.empty()) return "cannot parse float from empty string";
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr std::string_view kInvalid = "invalid float literal";
  if (s.empty()) return kInvalid;
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  bool numeric = int_digits + frac_digits > 0;
  if (numeric && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) numeric = false;
  }
  // The scan must have reached the end, so "1.5x" is refused.
  if (numeric && i == s.size()) {
    const double v = decimal_value(s);
    out = negative ? -v : v;
    return {};
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  if (iequals(s, "nan")) {
    out = negative ? -std::nan("") : std::nan("");
    return {};
  }
  return kInvalid;
}

// The sign is applied after conversion, so "-0" gives -0.0. `out` is untouched on failure.
bool json_number_to_double(std::string_view text, double& out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const double v = decimal_value(text);
  if (std::isinf(v)) return false;
  out = negative ? -v : v;
  return true;
}

}  // namespace velmora::pb::json
