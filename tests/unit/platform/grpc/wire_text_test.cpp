#include "platform/grpc/wire_text.h"

#include <gtest/gtest.h>

#include "platform/grpc/server_call.h"

namespace velmora::grpc {
namespace {

using namespace std::chrono;

TEST(WireTextTest, PercentEncoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Letters, digits 09: and.stops", "Letters,%20digits%2009:%20and.stops"},
      {"a `b` 100%", "a%20%60b%60%20100%25"},
      {"\"#<>?{}", "%22%23%3C%3E%3F%7B%7D"},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "%00%1F%7F%80%FF"},
      {"é", "%C3%A9"},
      {"!$&'()*+,-./;=@[\\]^_|~", "!$&'()*+,-./;=@[\\]^_|~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
    EXPECT_EQ(percent_decode(c.out), c.in) << c.out;
  }
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(WireTextTest, Base64WithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg"},
                                                       {"fo", "Zm8"},
                                                       {"foo", "Zm9v"},
                                                       {std::string("\x01\x02\xff", 3), "AQL/"},
                                                       {std::string("\xfb\xff", 2), "+/8"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode_unpadded(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
  EXPECT_EQ(base64_decode("Zm8="), "fo");
  EXPECT_EQ(base64_decode("Z"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm-8"), std::nullopt);
}

TEST(WireTextTest, GrpcTimeout) {
  struct Case {
    std::string in;
    std::optional<nanoseconds> out;
  };
  const Case cases[] = {
      {"1S", seconds(1)},
      {"+5m", milliseconds(5)},
      {"0n", nanoseconds(0)},
      {"99999999H", hours(24 * 365 * 100)},  // held at a century
      {"99999999M", hours(24 * 365 * 100)},
      {"99999999S", seconds(99999999)},
      {"12345678u", microseconds(12345678)},
      {"2M", minutes(2)},
      {"7n", nanoseconds(7)},
      {"00000001S", seconds(1)},
      {"123456789S", std::nullopt},  // nine digits
      {"+12345678S", std::nullopt},  // nine characters before the unit
      {"S", std::nullopt},
      {"+S", std::nullopt},
      {"", std::nullopt},
      {"-1S", std::nullopt},
      {"1s", std::nullopt},
      {"1.5S", std::nullopt},
      {" 1S", std::nullopt},
      {"1", std::nullopt},
      {"1SS", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grpc_timeout(c.in), c.out) << c.in;
}

TEST(WireTextTest, HttpDate) {
  EXPECT_EQ(http_date(system_clock::time_point(seconds(1797482844))),
            "Thu, 17 Dec 2026 04:47:24 GMT");
  EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(WireTextTest, RequestEncodingCheck) {
  EXPECT_EQ(check_request_encoding({}), std::nullopt);
  EXPECT_EQ(check_request_encoding({{"grpc-encoding", "identity"}, {"grpc-encoding", "gzip"}}),
            std::nullopt);
  EXPECT_EQ(check_request_encoding({{"grpc-accept-encoding", "gzip"}}), std::nullopt);
  auto refused = check_request_encoding({{"grpc-encoding", "gzip"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, Code::kUnimplemented);
  EXPECT_EQ(refused->message, "Content is compressed with `gzip` which isn't supported");
  EXPECT_EQ(refused->metadata, (Metadata{{"grpc-accept-encoding", "identity"}}));
  auto bytes = check_request_encoding({{"grpc-encoding", std::string("a\xff", 2)}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->message, "Content is compressed with `[97, 255]` which isn't supported");
}

TEST(WireTextTest, StatusFieldsOrderAndSanitising) {
  Status status(Code::kNotFound, "no `x`");
  status.details = std::string("\x01\x02\xff", 3);
  status.metadata = {{"x-a", "1"},          {"te", "t"},           {"user-agent", "u"},
                     {"content-type", "c"}, {"grpc-message", "m"}, {"grpc-message-type", "t"},
                     {"grpc-status", "3"},  {"x-a", "2"}};
  EXPECT_EQ(status_fields(status), (Metadata{{"x-a", "1"},
                                             {"x-a", "2"},
                                             {"grpc-status", "5"},
                                             {"grpc-message", "no%20%60x%60"},
                                             {"grpc-status-details-bin", "AQL/"}}));
  EXPECT_EQ(status_fields(Status()), (Metadata{{"grpc-status", "0"}}));
}

}  // namespace
}  // namespace velmora::grpc
