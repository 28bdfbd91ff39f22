/*
 * Checks valid_utf8 against byte strings written in three ways: hex decoded by unhex, escaped
 * std::string values, and literals passed straight in. The refused inputs are overlong forms,
 * surrogates, values past U+10FFFF, stray bytes and sequences that are cut short.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace velmora::text {
namespace {

using velmora::testing::unhex;

TEST(Utf8, IsStrict) {
  struct Case {
    const char* hex;
    bool valid;
  };
  // The overlong rows carry values that fit a shorter form: c1bf is (1 << 6) | 0x3f = 0x7f, one
  // byte of ASCII. At the upper limit f48fbfbf passes, while f4908080 would be 0x110000 and fails.
  const Case cases[] = {
      {"", true},
      {"68656c6c6f20776f726c6421", true},
      {"c3a9", true},      // é
      {"e282ac", true},    // €
      {"f09f9880", true},  // emoji
      {"f48fbfbf", true},  // U+10FFFF
      {"efbfbd", true},    // U+FFFD
      {"ff", false},
      {"80", false},        // lone continuation
      {"c0af", false},      // overlong '/'
      {"c1bf", false},      // overlong
      {"e080af", false},    // overlong
      {"f08082af", false},  // overlong
      {"eda080", false},    // surrogate U+D800
      {"edbfbf", false},    // surrogate U+DFFF
      {"f4908080", false},  // above U+10FFFF
      {"f5808080", false},
      {"c3", false},                  // cut
      {"e282", false},                // cut
      {"6161616161616161c3", false},  // cut after an ASCII block
      {"e228a1", false},              // bad continuation
  };
  for (const Case& c : cases) {
    std::string s = unhex(c.hex);
    EXPECT_EQ(valid_utf8(s), c.valid) << c.hex;
  }
}

TEST(Utf8, Values) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

// The first literal holds characters of two, three and four bytes, so it needs this source to be
// compiled as UTF-8.
TEST(Utf8, Arguments) {
  EXPECT_TRUE(valid_utf8("plain é ✓ 😀"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace velmora::text
