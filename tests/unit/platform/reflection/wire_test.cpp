// UTF-8 validation and varint writing, the two pieces of the wire reader with edges of
// their own; everything else is covered through the request decoder.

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

TEST(Varint, WritesAndReadsBack) {
  const uint64_t values[] = {0, 1, 127, 128, 300, 16383, 16384, 0xffffffffu, ~uint64_t{0}};
  for (uint64_t value : values) {
    std::string out;
    put_varint(out, value);
    EXPECT_EQ(out.size(), varint_size(value));
    Reader reader(out);
    auto back = reader.varint();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
    EXPECT_FALSE(reader.more());
  }
  std::string max;
  put_varint(max, ~uint64_t{0});
  EXPECT_EQ(max, std::string(9, '\xff') + "\x01");
}

}  // namespace
}  // namespace velmora::reflection::wire
