// Plan metadata as the device quota reads it: every accepted shape, and the failure texts
// with their positions, which agents receive unchanged.

#include <gtest/gtest.h>

#include <string>

#include "common/src/plan_metadata.h"

namespace common::device_quota {
namespace {

// max_devices is nullopt when the text is valid but sets no limit, which differs from a limit of
// 0.
struct Accepted {
  std::string text;
  std::optional<uint32_t> max_devices;
};

TEST(PlanMetadata, AcceptedShapes) {
  const Accepted cases[] = {
      {"{}", std::nullopt},
      {R"({"maxDevices":null})", std::nullopt},
      {"[null]", std::nullopt},
      {R"({"max_devices":3})", std::nullopt},
      {R"({"MaxDevices":3,"maxdevices":4})", std::nullopt},
      {R"({"maxDevices":0})", 0},
      {R"({"maxDevices":5})", 5},
      {"[7]", 7},
      {"[12]", 12},
      {R"({"maxDevices":4294967295})", 4294967295u},
      {" \t\r\n{ \"maxDevices\" : 12 } \n", 12},
      {"[ 3 ]", 3},
      {R"({"max\u0044evices":6})", 6},
      {R"({"a":{"b":[1,{"c":[]}],"d":"}"},"maxDevices":9,"e":[[["x"]]]})", 9},
      {R"({"maxDevices":null,"other":-1.5e300})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_plan_metadata(c.text);
    // The message is built only when the assertion fails, so error() is not called on a successful
    // read.
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(read->max_devices, c.max_devices) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(PlanMetadata, FailureTextsWithPositions) {
  // A column is the number of bytes consumed on the line so far. For 4294967296 that is 14 bytes
  // through the colon plus 10 digits, giving 24. An array or object in place of the number is
  // reported before its opening bracket is consumed, hence 14, and a repeated key right after its
  // closing quote: 15 + 1 + 12 = 28. A newline restarts the count on the next line. Members that
  // are otherwise ignored must still be valid JSON, as the last case shows.
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected struct PlanMetadata at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct PlanMetadata at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct PlanMetadata at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct PlanMetadata at line 1 column 4"},
      {"[]", "invalid length 0, expected struct PlanMetadata with 1 element at line 1 column 2"},
      {"[1,2]", "trailing characters at line 1 column 4"},
      {"[1 2]", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u32 at line 1 column 4"},
      {R"({"maxDevices":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"maxDevices":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"maxDevices":2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 17"},
      {R"({"maxDevices":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 17"},
      {R"({"maxDevices":true})", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
      {R"({"maxDevices":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 17"},
      {R"({"maxDevices":[1]})", "invalid type: sequence, expected u32 at line 1 column 14"},
      {R"({"maxDevices":{}})", "invalid type: map, expected u32 at line 1 column 14"},
      {R"({"maxDevices":1,"maxDevices":1})", "duplicate field `maxDevices` at line 1 column 28"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\n\"maxDevices\": x}", "expected value at line 2 column 15"},
      {R"({"maxDevices" 1})", "expected `:` at line 1 column 15"},
      {R"({"maxDevices":1,})", "trailing comma at line 1 column 17"},
      {R"({"maxDevices":1 "a":2})", "expected `,` or `}` at line 1 column 17"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto read = read_plan_metadata(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Compared in full, so a change of wording or of a position by one column fails.
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// The outermost value is level 1; ignored members may reach level 127 but not 128.
TEST(PlanMetadata, NestingLimitInsideIgnoredMembers) {
  // The object itself takes level 1, so n arrays reach level n + 1: 126 arrays end at level 127
  // and 127 arrays at 128. The maxDevices member comes last to show that reading carries on
  // correctly after the deep value.
  const auto nested = [](int arrays) {
    return R"({"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + R"(,"maxDevices":4})";
  };
  auto deepest = read_plan_metadata(nested(126));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_EQ(deepest->max_devices, 4u);

  auto too_deep = read_plan_metadata(nested(127));
  ASSERT_FALSE(too_deep.has_value());
  // The error falls on the bracket that goes too deep: 5 bytes of {"a": and then the 127th bracket
  // make column 132.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace common::device_quota
