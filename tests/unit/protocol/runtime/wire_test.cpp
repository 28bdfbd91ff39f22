// Wire primitives: varints, keys, skipping undefined fields, UTF-8, error texts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/runtime/decode_error.h"
#include "protocol/runtime/wire.h"

namespace velmora::pb {
namespace {

// Turns each pair of hex digits into one byte, so "ac02" gives the two bytes 0xac and 0x02. An
// empty string gives an empty result, which is how the tables express empty input.
std::string unhex(std::string_view hex) {
  std::string out;
  // The bound i + 1 < size means a pair must be complete: with "abc" only "ab" is read and the odd
  // last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The value and consumed members are compared only when ok is true; in the failing rows their
// zeros are filler.
struct VarintCase {
  const char* name;
  const char* hex;
  bool ok;
  uint64_t value;
  size_t consumed;
};

// Seven bits per byte, lowest group first: "ac02" is 44 + (2 << 7) = 300. Nine bytes carry 63
// bits, so a tenth byte has room for bit 63 alone. That is why 01 and 00 pass there, while 02 or a
// set continuation bit fails.
TEST(WireTest, Varints) {
  const VarintCase cases[] = {
      {"zero", "00", true, 0, 1},
      {"one byte max", "7f", true, 127, 1},
      {"two bytes", "ac02", true, 300, 2},
      {"stops at the last byte", "0105", true, 1, 1},
      {"minus one in ten bytes", "ffffffffffffffffff01", true, ~uint64_t{0}, 10},
      {"tenth byte zero", "80808080808080808000", true, 0, 10},
      {"empty input", "", false, 0, 0},
      {"ends inside", "8080", false, 0, 0},
      {"eleven bytes", "ffffffffffffffffffff01", false, 0, 0},
      {"tenth byte two", "ffffffffffffffffff02", false, 0, 0},
      {"tenth byte with continuation", "ffffffffffffffffff81", false, 0, 0},
  };
  for (const VarintCase& c : cases) {
    // The bytes need a named string, because the reader's position points into them and is
    // compared with in.data() below.
    std::string in = unhex(c.hex);
    Reader r(in);
    uint64_t v = 0;
    bool ok = r.varint(v);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok) {
      EXPECT_EQ(v, c.value) << c.name;
      // Distance from the start of the input to the read position. For "0105" it must be 1, which
      // shows that the byte after the varint is left unread.
      EXPECT_EQ(static_cast<size_t>(r.p - reinterpret_cast<const uint8_t*>(in.data())), c.consumed)
          << c.name;
    } else {
      EXPECT_EQ(r.error.description, "invalid varint") << c.name;
    }
  }
}

// The values sit on both sides of length steps: 127 is the last one-byte value and 128 the first
// of two bytes, 16383 the last of two and 16384 the first of three. The writer, varint_len and the
// reader must agree on each value.
TEST(WireTest, VarintEncodingMatchesLength) {
  const uint64_t values[] = {
      0, 1, 127, 128, 16383, 16384, (1ull << 32) - 1, 1ull << 35, (1ull << 63), ~uint64_t{0}};
  for (uint64_t v : values) {
    // Ten bytes are enough for any 64-bit value at seven bits per byte; nine would hold only 63
    // bits.
    uint8_t buf[10];
    uint8_t* end = write_varint(buf, v);
    ASSERT_EQ(static_cast<size_t>(end - buf), varint_len(v)) << v;
    Reader r(std::string_view(reinterpret_cast<const char*>(buf), end - buf));
    uint64_t back;
    ASSERT_TRUE(r.varint(back));
    EXPECT_EQ(back, v);
  }
  // A negative int32 is encoded as its 64-bit sign extension, so -1 takes the full ten bytes, and
  // the last byte holds only bit 63, giving 0x01.
  EXPECT_EQ(int32_len(-1), 10u);
  uint8_t buf[10];
  EXPECT_EQ(write_int32(buf, -1) - buf, 10);
  EXPECT_EQ(buf[9], 0x01);
}

// The field and wire_type members are compared only in rows whose error is nullptr.
struct KeyCase {
  const char* hex;
  const char* error;  // nullptr when the key is valid
  uint32_t field;
  uint32_t wire_type;
};

// A key is field << 3 | wire type: "8001" decodes to 128, so field 16 and type 0. "f8ffffff0f" is
// 0xfffffff8, the largest field number, while "8080808010" is 2^32, one past what 32 bits hold.
// "07" has both field 0 and type 7, and the expected text shows that the wire type is reported
// first.
TEST(WireTest, Keys) {
  const KeyCase cases[] = {
      {"08", nullptr, 1, 0},
      {"0a", nullptr, 1, 2},
      {"8001", nullptr, 16, 0},
      {"f8ffffff0f", nullptr, 536870911, 0},
      {"00", "invalid tag value: 0", 0, 0},
      {"07", "invalid wire type value: 7", 0, 0},
      {"06", "invalid wire type value: 6", 0, 0},
      {"0e", "invalid wire type value: 6", 0, 0},
      {"8080808010", "invalid key value: 4294967296", 0, 0},
      {"ffffffffffffffffff01", "invalid key value: 18446744073709551615", 0, 0},
      {"80", "invalid varint", 0, 0},
  };
  for (const KeyCase& c : cases) {
    std::string in = unhex(c.hex);
    Reader r(in);
    uint32_t field = 0, wire_type = 0;
    bool ok = r.key(field, wire_type);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << c.hex << ": " << r.error.description;
      EXPECT_EQ(field, c.field) << c.hex;
      EXPECT_EQ(wire_type, c.wire_type) << c.hex;
    } else {
      ASSERT_FALSE(ok) << c.hex;
      EXPECT_EQ(r.error.description, c.error) << c.hex;
    }
  }
}

// The first argument is the type found and the second the type wanted. One reader serves all the
// calls, so each failure must replace the text left by the one before. No input is needed, since
// only the two types are compared.
TEST(WireTest, WireTypeMismatchNamesBothTypes) {
  Reader r("");
  EXPECT_TRUE(r.expect(kVarint, kVarint));
  EXPECT_FALSE(r.expect(kVarint, kLengthDelimited));
  EXPECT_EQ(r.error.description, "invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_FALSE(r.expect(kStartGroup, kSixtyFourBit));
  EXPECT_EQ(r.error.description, "invalid wire type: StartGroup (expected SixtyFourBit)");
  EXPECT_FALSE(r.expect(kEndGroup, kThirtyTwoBit));
  EXPECT_EQ(r.error.description, "invalid wire type: EndGroup (expected ThirtyTwoBit)");
}

// Skips the first field of `hex` as an undefined field at the given budget.
std::string skip_result(const std::string& in, int budget = kRecursionLimit) {
  Reader r(in);
  uint32_t field, wire_type;
  // The "key: " prefix separates a failure in the first key from a bad key met while skipping a
  // group, which is returned without it.
  if (!r.key(field, wire_type)) return "key: " + r.error.description;
  if (!r.skip(wire_type, field, budget)) return r.error.description;
  // The count of unread bytes shows where the skip stopped: 1 for the rows that end in an extra 01
  // byte.
  return "ok " + std::to_string(r.remaining());
}

std::string groups(int depth) {
  // Field 1 groups nested `depth` deep: 0x0b ... 0x0c.
  return std::string(depth, '\x0b') + std::string(depth, '\x0c');
}

// An end group must carry the field number of its start: in "0b140c" field 1 is opened but 0x14
// closes field 2. An unclosed group fails as "invalid varint", because the input runs out where
// the next key is read. At the default budget 100 levels pass and 101 fail.
TEST(WireTest, SkippingUndefinedFields) {
  struct Case {
    std::string name;
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {"varint", unhex("08ffffffff0f01"), "ok 1"},
      {"sixty-four bit", unhex("09010203040506070801"), "ok 1"},
      {"thirty-two bit", unhex("0d0102030401"), "ok 1"},
      {"length delimited", unhex("0a03616263"), "ok 0"},
      {"group with fields", unhex("0b0801120361626313140c"), "ok 0"},
      {"nested groups", unhex("0b13140c"), "ok 0"},
      {"end group alone", unhex("0c"), "unexpected end group tag"},
      {"end group of another field", unhex("0b140c"), "unexpected end group tag"},
      {"group never closed", unhex("0b0801"), "invalid varint"},
      {"length beyond input", unhex("0a05616263"), "buffer underflow"},
      {"sixty-four bit short", unhex("09010203"), "buffer underflow"},
      {"thirty-two bit short", unhex("0d0102"), "buffer underflow"},
      {"varint cut", unhex("08ff"), "invalid varint"},
      {"100 nested groups", groups(100), "ok 0"},
      {"101 nested groups", groups(101), "recursion limit reached"},
      {"bad key inside a group", unhex("0b07"), "invalid wire type value: 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(skip_result(c.input), c.result) << c.name;
  // Skipping needs budget at the level where the field stands.
  EXPECT_EQ(skip_result(unhex("0801"), 0), "recursion limit reached");
  // Even a plain varint uses one unit of budget, so 0 is refused and 1 is enough.
  EXPECT_EQ(skip_result(unhex("0801"), 1), "ok 0");
}

TEST(WireTest, ReadStringChecksUtf8AndLength) {
  std::string out;
  {
    // A length of 2 followed by 0xff and 0xfe, two bytes that cannot occur in UTF-8. The next
    // block reads the same input as bytes, where the check does not apply.
    std::string in = unhex("02fffe");
    Reader r(in);
    EXPECT_FALSE(r.read_string(out));
    EXPECT_EQ(r.error.description, "invalid string value: data is not UTF-8 encoded");
  }
  {
    std::string in = unhex("02fffe");
    Reader r(in);
    EXPECT_TRUE(r.read_bytes(out));
    EXPECT_EQ(out, "\xff\xfe");
  }
  {
    // The prefix announces three bytes but one follows, so the length is what fails here and not
    // the encoding.
    std::string in = unhex("0361");
    Reader r(in);
    EXPECT_FALSE(r.read_string(out));
    EXPECT_EQ(r.error.description, "buffer underflow");
  }
  {
    // A double takes eight bytes and only three are present.
    std::string in = unhex("000000");
    Reader r(in);
    double d;
    EXPECT_FALSE(r.read_double(d));
    EXPECT_EQ(r.error.description, "buffer underflow");
  }
}

// The path is printed in stored order, each entry as message.field and a colon, with the
// description last. With no path the description follows the prefix directly.
TEST(WireTest, DecodeErrorText) {
  DecodeError e{"invalid string value: data is not UTF-8 encoded",
                {{"AgentAction", "log"}, {"UpdateAgentActionRequest", "agent_action"}}};
  EXPECT_EQ(
      e.text(),
      "failed to decode Protobuf message: AgentAction.log: "
      "UpdateAgentActionRequest.agent_action: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(DecodeError{"invalid varint"}.text(),
            "failed to decode Protobuf message: invalid varint");
}

}  // namespace
}  // namespace velmora::pb
