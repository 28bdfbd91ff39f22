// The JSON engine: number and base64 texts, the double layout, and the syntax failures with
// their positions (driven through the frame reader, the reader's one real caller).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "protocol/runtime/json.h"
#include "protocol/runtime/json_base64.h"
#include "protocol/runtime/json_numbers.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

using velmora::agent::v2::TunnelServerToAgent;
namespace json = velmora::pb::json;

std::string format_double(double v) {
  std::string out;
  json::append_double(v, out);
  return out;
}

TEST(JsonDouble, ShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The lower switch to an exponent lies between 0.00001 and 0.000001, one decade below that of
  // the debug text, which already writes 1.25e-5 with an exponent. The upper one is the same: 1e15
  // is fixed, 1e16 is not. The two layouts therefore can't share one threshold.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.2345678901234568e16, "1.2345678901234568e16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.75, "0.75"},
      {2.5e-3, "0.0025"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonIntegerText, RulesAndFailures) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads as `value`
    int64_t value;
  };
  // An unsigned target refuses any minus sign, even in "-0", as an invalid digit. Digits are taken
  // from left to right, so "99999999999x" overflows at the tenth 9 and reports the range before
  // the "x" is reached.
  const Case u32[] = {
      {"7", "", 7},
      {"+7", "", 7},
      {"007", "", 7},
      {"4294967295", "", 4294967295},
      {"4294967296", "number too large to fit in target type", 0},
      {"", "cannot parse integer from empty string", 0},
      {"-0", "invalid digit found in string", 0},
      {"7.0", "invalid digit found in string", 0},
      {" 7", "invalid digit found in string", 0},
      {"+", "invalid digit found in string", 0},
      {"-", "invalid digit found in string", 0},
      {"2.5e2", "invalid digit found in string", 0},
      {"99999999999x", "number too large to fit in target type", 0},
  };
  for (const auto& c : u32) {
    uint32_t v = 0;
    EXPECT_EQ(json::parse_int_text(c.text, v), c.error) << c.text;
    // The value is compared only after success; what a failed parse leaves in `v` is not part of
    // the expectation.
    if (!*c.error) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Leading zeros are plain decimal, so "0250" is 250 and not octal. The sign decides which range
  // error is given: one past the maximum is too large, one past the minimum too small. A lone sign
  // is an invalid digit, not an empty string.
  const Case i64[] = {
      {"-250", "", -250},
      {"+250", "", 250},
      {"0250", "", 250},
      {"-9223372036854775808", "", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", "", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", "number too large to fit in target type", 0},
      {"-9223372036854775809", "number too small to fit in target type", 0},
      {"-", "invalid digit found in string", 0},
      {"--1", "invalid digit found in string", 0},
  };
  for (const auto& c : i64) {
    int64_t v = 0;
    EXPECT_EQ(json::parse_int_text(c.text, v), c.error) << c.text;
    if (!*c.error) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Tested outside the tables because the largest uint64_t does not fit in the int64_t `value`
  // column.
  uint64_t u = 0;
  EXPECT_EQ(json::parse_int_text("18446744073709551615", u), "");
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(json::parse_int_text("18446744073709551616", u),
            "number too large to fit in target type");
}

TEST(JsonFloatText, RulesAndFailures) {
  struct Case {
    const char* text;
    const char* error;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range text is no error here: 1e400 becomes infinity and 1e-400 becomes zero. A bare
  // number token is treated differently, since the reader refuses 1e999 with "number out of range"
  // in SyntaxFailures. A digit is needed on at least one side of the point, so "+.5" and "1." pass
  // but "." fails.
  const Case cases[] = {
      {"5", "", 5},
      {"2.5e-3", "", 0.0025},
      {"-1.5", "", -1.5},
      {"+.5", "", 0.5},
      {"1.", "", 1},
      {"1E+2", "", 100},
      {"inf", "", inf},
      {"-INF", "", -inf},
      {"+infinity", "", inf},
      {"Infinity", "", inf},
      {"-Infinity", "", -inf},
      {"1e400", "", inf},
      {"1e-400", "", 0},
      {"", "cannot parse float from empty string", 0},
      {"5 ", "invalid float literal", 0},
      {".", "invalid float literal", 0},
      {"1e", "invalid float literal", 0},
      {"e5", "invalid float literal", 0},
      {"infin", "invalid float literal", 0},
      {"0x10", "invalid float literal", 0},
      {"+", "invalid float literal", 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(json::parse_float_text(c.text, v), c.error) << c.text;
    if (!*c.error) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // NaN compares unequal to itself, so these texts can't go into the table above, where EXPECT_EQ
  // on the value would fail.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    double v = 0;
    EXPECT_EQ(json::parse_float_text(text, v), "") << text;
    EXPECT_TRUE(std::isnan(v)) << text;
  }
}

TEST(JsonBase64, EncodesStandardPadded) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // 0xff splits into 111111 and 11, which is filled up with zeros to 110000: symbols 63 and 48,
  // "/w", then "==". fb ff gives 62, 63 and 60, which is "+/8=".
  const Case cases[] = {
      {"", ""},       {"\xff", "/w=="},     {"abc", "YWJj"},
      {"ab", "YWI="}, {"\xfb\xff", "+/8="}, {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_base64(c.bytes, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonBase64, DecodesEitherAlphabetAnyPadding) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // Padding may be complete, partial or absent, and "-" and "_" stand for the same values as "+"
  // and "/". "AA==" needs a counted string, as its single decoded byte is zero.
  const Case cases[] = {
      {"/w==", "\xff"},
      {"/w", "\xff"},
      {"/w=", "\xff"},
      {"_w", "\xff"},
      {"_w==", "\xff"},
      {"YWJj", "abc"},
      {"", ""},
      {"AA==", std::string(1, '\0')},
      {"-_8", "\xfb\xff"},
      {"aGVsbG8gd29ybGQ", "hello world"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(json::decode_base64(c.text, out), "") << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(JsonBase64, FailureTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Offsets start at 0 and bytes are shown in decimal, so 42 is "*". One leftover symbol carries 6
  // bits, too few for a byte, which is why "A" and "AAAAA" fail. In "AB==" the symbol B is 000001:
  // its top two bits complete the byte and the other four must be zero, so it is refused. The
  // alphabets can't be mixed: in "+-==" the "+" is reported, not the "-".
  const Case cases[] = {
      {"A", "Encoded text cannot have a 6-bit remainder."},
      {"AAAAA", "Encoded text cannot have a 6-bit remainder."},
      {"AAA*", "Invalid byte 42, offset 3."},
      {"AAAA*", "Invalid byte 42, offset 4."},
      {"A=AA", "Invalid byte 61, offset 1."},
      {"AA=A", "Invalid byte 61, offset 2."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"/x==", "Invalid last symbol 120, offset 1."},
      {"a b=", "Invalid byte 32, offset 1."},
      {"+-==", "Invalid byte 43, offset 0."},
      {"AAAAAAAA*AAA", "Invalid byte 42, offset 8."},
      {"=AAAAAAAAAAA", "Invalid byte 61, offset 0."},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(json::decode_base64(c.text, out), c.error) << c.text;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  // Control characters without a short form take four hex digits. The string with the NUL is given
  // its length, 3, or it would be empty.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      // The solidus, DEL and every non-ASCII character stand unescaped.
      {"/\x7f\xc3\xa9\xe2\x80\xa8", "\"/\x7f\xc3\xa9\xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_json_string(c.text, out);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(JsonPosition, CountsLinesAndBytes) {
  // The second argument is the number of bytes consumed, and the column counts those since the
  // last newline. In "a\nbc" at 4 that is "b" and "c", so column 2; right after a newline it is
  // column 0.
  EXPECT_EQ(json::position_suffix("", 0), " at line 1 column 0");
  EXPECT_EQ(json::position_suffix("abc", 2), " at line 1 column 2");
  EXPECT_EQ(json::position_suffix("a\nbc", 4), " at line 2 column 2");
  EXPECT_EQ(json::position_suffix("a\n", 2), " at line 2 column 0");
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Turns both outcomes into one string, so a table can expect "ok" or an error text, position
// included.
std::string read_error(const std::string& text) {
  auto r = json::deserialize<TunnelServerToAgent>(text);
  return r ? "ok" : r.error();
}

TEST(JsonReader, SyntaxFailures) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":"1")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"1",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id)", "EOF while parsing a string at line 1 column 4"},
      {R"({"id":"1)", "EOF while parsing a string at line 1 column 8"},
      {R"({"a":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"a":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"a":{"b")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({"id":"1" "x":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"a":{"b":1 "c":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"id":"1",})", "trailing comma at line 1 column 11"},
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"a":{"b":1,}})", "trailing comma at line 1 column 13"},
      {R"({"a":x})", "expected value at line 1 column 6"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {R"({"a":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {R"({"a":+1})", "expected value at line 1 column 6"},
      {R"({"id":1e999})", "number out of range at line 1 column 11"},
      {R"({"id":"\)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
      {R"({"id":"\uD800)", "EOF while parsing a string at line 1 column 13"},
      {R"({"a":{"b":[}}})", "expected value at line 1 column 12"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"id":"1" , })", "trailing comma at line 1 column 13"},
      {R"({"id":-x})", "invalid number at line 1 column 8"},
      {R"({"id":1.x})", "invalid number at line 1 column 9"},
      {R"({"id":nulx})", "expected ident at line 1 column 10"},
      // Columns count bytes: the two-byte character before the failure counts twice.
      {"{\"a\":\"\xc3\xa9\",\"id\":\"x\"}", "invalid digit found in string at line 1 column 18"},
      {"{\"id\":1}  \n x", "trailing characters at line 2 column 2"},
      {R"({"a":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"a":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"id":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\uD800x"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"1"}x)", "trailing characters at line 1 column 11"},
      {R"({"id":"1"} })", "trailing characters at line 1 column 12"},
      {R"({"id":"1"}{})", "trailing characters at line 1 column 11"},
      {"{\n\"id\":\"1\",\n\"id\":\"2\"}", "duplicate field `id` at line 3 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonReader, AcceptsWhitespaceAndEscapes) {
  auto r = json::deserialize<TunnelServerToAgent>(
      " \t\r\n{ \"i\\u0064\" : \"7\" , \"x\":[1,{\"y\":null},\"\\ud83d\\ude00\"] }\n ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 7u);
}

TEST(JsonReader, TopLevelMustBeAnObject) {
  const std::string exp =
      ", expected struct velmora.agent.v2.TunnelServerToAgent at line 1 column ";
  const SyntaxCase cases[] = {
      {"[1]", "invalid type: sequence" + exp + "1"},
      {"[]", "invalid type: sequence" + exp + "2"},
      {"[ 1]", "invalid type: sequence" + exp + "2"},
      {"1", "invalid type: integer `1`" + exp + "1"},
      {"-12", "invalid type: integer `-12`" + exp + "3"},
      {"1.5", "invalid type: floating point `1.5`" + exp + "3"},
      {"\"x\"", "invalid type: string \"x\"" + exp + "3"},
      {"\"a\\\"\\n\"", "invalid type: string \"a\\\"\\n\"" + exp + "7"},
      {"\"\\u0000\\t\\r\\u0001\\u007f\\\\\xc3\xa9\"",
       "invalid type: string \"\\0\\t\\r\\u{1}\\u{7f}\\\\\xc3\xa9\"" + exp + "28"},
      {"-9223372036854775808", "invalid type: integer `-9223372036854775808`" + exp + "20"},
      {"18446744073709551615", "invalid type: integer `18446744073709551615`" + exp + "20"},
      // Integers beyond the 64-bit ranges are described as doubles.
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`" + exp + "20"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`" + exp + "20"},
      {"1e21", "invalid type: floating point `1e21`" + exp + "4"},
      {"false", "invalid type: boolean `false`" + exp + "5"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"null", "invalid type: null" + exp + "4"},
      {"true", "invalid type: boolean `true`" + exp + "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingLimitCountsKnownFieldsOnly) {
  // An unknown key's value nests without limit.
  std::string deep = R"({"unknown":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(read_error(deep), "ok");
  // A number field reads its value in full: the top-level object is the first level, so
  // 126 arrays reach the limit and the 127th is the 128th level.
  std::string ok = R"({"id":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The limit is not hit, so the array is read to its end before its type is refused: 6 bytes of
  // {"id": plus 126 opening and 126 closing brackets put the error at column 258.
  EXPECT_EQ(read_error(ok),
            "data did not match any variant of untagged enum Content at line 1 column " +
                std::to_string(6 + 252));
  std::string over = R"({"id":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Here reading stops at the bracket that goes too deep, column 6 + 127 = 133, without waiting
  // for the closing ones.
  EXPECT_EQ(read_error(over),
            "recursion limit exceeded at line 1 column " + std::to_string(6 + 127));
}

TEST(JsonReader, RefusesBytesThatAreNotUtf8) {
  // The bad byte is at column 8, but the error stands at column 9, the closing quote: the position
  // is that of the string's end, not of the byte at fault.
  EXPECT_EQ(read_error("{\"id\":\"\xff\"}"), "invalid unicode code point at line 1 column 9");
}

}  // namespace
