// UTF-8 validation and varints, the pieces of the descriptor reader with edges of their
// own; the rest is covered through the descriptor tables.

#include <gtest/gtest.h>

#include <string>

#include "platform/reflection/wire.h"

namespace velmora::reflection::wire {
namespace {

using namespace std::string_literals;

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},          // é
      {"\xe2\x82\xac", true},      // €
      {"\xf0\x9f\x98\x80", true},  // emoji
      {"\xf4\x8f\xbf\xbf", true},  // last code point
      {"\x00"s, true},
      {"\xc3", false},                  // cut short
      {"\xc3\x28", false},              // bad continuation
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past the last code point
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\x80", false},                  // lone continuation
      {"\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Varint, ReadsUpToTenBytes) {
  struct Case {
    std::string bytes;
    uint64_t value;
  };
  const Case cases[] = {
      {"\x00"s, 0},
      {"\x7f"s, 127},
      {"\x80\x01"s, 128},
      {"\xac\x02"s, 300},
      {"\xff\xff\xff\xff\x0f"s, 0xffffffffu},
      {std::string(9, '\xff') + "\x01"s, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    Reader reader(c.bytes);
    auto value = reader.varint();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
    EXPECT_FALSE(reader.more());
  }
}

}  // namespace
}  // namespace velmora::reflection::wire
