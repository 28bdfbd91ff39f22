#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "platform/grpc/client_status.h"

namespace velmora::grpc {
namespace {

TEST(ClientStatus, ReadsTheStatusHeaders) {
  auto status = status_from_headers({{"content-type", "application/grpc"},
                                     {"grpc-status", "5"},
                                     {"grpc-message", "no%20such%20device%3A%20%E2%9C%93"},
                                     {"grpc-status-details-bin", "CAUSBGdvbmU"}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, Code::kNotFound);
  EXPECT_EQ(status->message, "no such device: \xE2\x9C\x93");
  EXPECT_EQ(status->details, std::string("\x08\x05\x12\x04gone", 8));

  EXPECT_FALSE(status_from_headers({{"grpc-message", "x"}}).has_value());
  for (const char* bad : {"17", "-1", "2x", ""}) {
    auto unknown = status_from_headers({{"grpc-status", bad}});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->code, Code::kUnknown) << bad;
  }
}

TEST(ClientStatus, MapsHttpStatusesAsTheGrpcProtocolSays) {
  const std::pair<int, Code> cases[] = {
      {400, Code::kInternal},      {401, Code::kUnauthenticated}, {403, Code::kPermissionDenied},
      {404, Code::kUnimplemented}, {429, Code::kUnavailable},     {502, Code::kUnavailable},
      {503, Code::kUnavailable},   {504, Code::kUnavailable},     {500, Code::kUnknown},
      {302, Code::kUnknown},
  };
  for (const auto& [http, code] : cases) {
    auto status = status_from_http(http);
    EXPECT_EQ(status.code, code) << http;
    EXPECT_EQ(status.message,
              "grpc-status header missing, mapped from HTTP status code " + std::to_string(http));
  }
}

TEST(ClientStatus, MapsResetStreams) {
  EXPECT_EQ(status_from_reset(NGHTTP2_CANCEL).code, Code::kCancelled);
  EXPECT_EQ(status_from_reset(NGHTTP2_REFUSED_STREAM).code, Code::kUnavailable);
  EXPECT_EQ(status_from_reset(NGHTTP2_ENHANCE_YOUR_CALM).code, Code::kResourceExhausted);
  EXPECT_EQ(status_from_reset(NGHTTP2_INADEQUATE_SECURITY).code, Code::kPermissionDenied);
  EXPECT_EQ(status_from_reset(NGHTTP2_PROTOCOL_ERROR).code, Code::kInternal);
  EXPECT_EQ(status_from_reset(NGHTTP2_NO_ERROR).code, Code::kInternal);
}

TEST(ClientStatus, NamesHttpStatusesWithTheirReason) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(299), "299");
}

}  // namespace
}  // namespace velmora::grpc
