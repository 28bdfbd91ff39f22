/*
 * Checks the helpers that write values as Rust-style debug text: strings, integers, booleans,
 * floating-point numbers, enums and containers. The helpers append to a string owned by the
 * caller, so several results can be gathered in one buffer and compared at once, as the integer
 * and container tests do. Container helpers take callbacks that write the elements into that same
 * buffer. Tables use a fresh buffer per case, so a failure in one row cannot spoil the next.
 */
#include "protocol/runtime/debug_text.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::pb {
namespace {

std::string str(std::string_view s) {
  std::string out;
  debug_string(s, out);
  return out;
}

TEST(DebugString, EscapesLikeRustDebug) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // Raw literals hold escapes that must appear as text, plain ones hold characters that must pass
  // through unchanged. Malformed UTF-8 gives one U+FFFD per byte, not per sequence: e2 82 becomes
  // two and ed a0 80 three. The NUL case passes its length 3 because construction from a C string
  // would stop after "a".
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "node1", R"("node1")"},
      {"quote backslash and controls", "a\"b\\c\n\t'x", R"("a\"b\\c\n\t'x")"},
      {"carriage return", "a\rb", R"("a\rb")"},
      {"nul", std::string("a\0b", 3), R"("a\0b")"},
      {"other control chars", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"no-break space", "a\u00a0b", R"("a\u{a0}b")"},
      {"combining acute accent", "e\u0301", R"("e\u{301}")"},
      {"e acute as itself", "\u00e9", "\"\u00e9\""},
      {"apostrophe unescaped", "it's", R"("it's")"},
      {"line separator", "\u2028", R"("\u{2028}")"},
      {"paragraph separator", "\u2029", R"("\u{2029}")"},
      {"em space", "\u2003", R"("\u{2003}")"},
      {"zero width joiner is format", "\u200d", R"("\u{200d}")"},
      {"soft hyphen is format", "\u00ad", R"("\u{ad}")"},
      {"private use", "\ue000", R"("\u{e000}")"},
      {"unassigned", "\U000e0080", R"("\u{e0080}")"},
      {"next line control", "\u0085", R"("\u{85}")"},
      {"variation selector is grapheme extend", "\ufe0f", R"("\u{fe0f}")"},
      {"cjk and emoji printable", "\u4e2d\U0001F600", "\"\u4e2d\U0001F600\""},
      {"replacement char printable", "\ufffd", "\"\ufffd\""},
      {"invalid utf-8 replaced",
       "a\xff"
       "b",
       "\"a\ufffdb\""},
      {"truncated sequence replaced", "a\xe2\x82", "\"a\ufffd\ufffd\""},
      {"surrogate encoding replaced", "\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},
      {"overlong encoding replaced", "\xc0\xaf", "\"\ufffd\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.input), c.expected) << c.name;
}

TEST(DebugString, AppendsToExistingText) {
  std::string out = "name: ";
  debug_string("x", out);
  EXPECT_EQ(out, R"(name: "x")");
}

TEST(DebugNumbers, IntegersAndBools) {
  std::string out;
  debug_int(-1, out);
  out += ' ';
  debug_int(std::numeric_limits<int64_t>::min(), out);
  out += ' ';
  // The largest uint64_t does not fit in int64_t and would print as -1 through debug_int.
  debug_uint(std::numeric_limits<uint64_t>::max(), out);
  out += ' ';
  debug_bool(true, out);
  out += ' ';
  debug_bool(false, out);
  EXPECT_EQ(out, "-1 -9223372036854775808 18446744073709551615 true false");
}

TEST(DebugNumbers, FloatsLikeRustDebug) {
  struct Case {
    double value;
    std::string expected;
  };
  // Fixed notation covers 1e-4 up to below 1e16; outside that range an exponent is used. Whole
  // numbers keep ".0" in fixed notation but not before an exponent: 1e15 ends in ".0", 1e16 does
  // not.
  const Case doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-4, "0.0001"},
      {1.25e-5, "1.25e-5"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : doubles) {
    std::string out;
    debug_double(c.value, out);
    EXPECT_EQ(out, c.expected) << c.expected;
  }
  // Digits must be the shortest that identify the float. Widened to double first, 0.1f would print
  // as 0.10000000149011612.
  const std::pair<float, std::string> floats[] = {{0.1f, "0.1"},
                                                  {1.0f, "1.0"},
                                                  {16777216.0f, "16777216.0"},
                                                  {1e-5f, "1e-5"},
                                                  {3.4e38f, "3.4e38"}};
  for (const auto& [value, expected] : floats) {
    std::string out;
    debug_float(value, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(DebugEnum, NameWhenKnownElseNumber) {
  const std::array<EnumValue, 3> names{{{"RiledBlinking", 0}, {"RiledLit", 1}, {"RiledOff", 2}}};
  // 7 and -1 have no entry in `names`, so the bare number stands in for the name.
  const std::pair<int32_t, std::string> cases[] = {
      {0, "RiledBlinking"}, {2, "RiledOff"}, {7, "7"}, {-1, "-1"}};
  for (const auto& [value, expected] : cases) {
    std::string out;
    debug_enum(value, names, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(DebugContainers, OptionListMapAndBox) {
  std::string out;
  // Captures `out` by reference, so elements land between the brackets and separators that the
  // container helpers append.
  auto text = [&](const std::string& s) { debug_string(s, out); };
  debug_option(std::optional<std::string>{}, out, text);
  out += ' ';
  debug_option(std::optional<std::string>{""}, out, text);
  out += ' ';
  debug_list(std::vector<std::string>{}, out, text);
  out += ' ';
  debug_list(std::vector<std::string>{"a", ""}, out, text);
  out += ' ';
  debug_map(std::map<std::string, std::string>{}, out, text, text);
  out += ' ';
  debug_map(std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}, out, text, text);
  out += ' ';
  // A Box leaves no trace in the text: the result is Some("boxed"), the same as for an unboxed
  // string.
  debug_option(std::optional<Box<std::string>>{Box<std::string>{"boxed"}}, out, text);
  EXPECT_EQ(out, R"(None Some("") [] ["a", ""] {} {"a": "1", "b": ""} Some("boxed"))");
}

}  // namespace
}  // namespace velmora::pb
