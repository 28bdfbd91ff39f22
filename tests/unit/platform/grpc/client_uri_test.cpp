#include <gtest/gtest.h>

#include "platform/grpc/channel_uri.h"

namespace velmora::grpc {
namespace {

TEST(ChannelUri, ParsesTheUrlsOfTheBackends) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"http://localhost:3001", "http", "localhost", 3001, false},
      {"https://store.example.com", "https", "store.example.com", 443, true},
      {"http://10.0.0.1", "http", "10.0.0.1", 80, false},
      {"HTTPS://store:8443/", "https", "store", 8443, true},
      {"http://[::1]:3003", "http", "[::1]", 3003, false},
      {"http://user:secret@store:1/path?q", "http", "store", 1, false},
      {"grpc://store:5", "grpc", "store", 5, false},
      {"http://:3001", "http", "", 3001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_channel_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << uri.error();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->tls(), c.tls);
  }
}

TEST(ChannelUri, RefusesTextsThatAreNoUri) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string"},
      {"http://store name:1", "invalid uri character"},
      {"http://store:99999", "invalid port number"},
      {"http://store:12a", "invalid port number"},
      {"1http://store", "invalid scheme"},
      {"localhost:3001", "invalid format"},
      {"http://[::1:3001", "invalid authority"},
      {"http://a:b:c", "invalid authority"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto uri = parse_channel_uri(text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error(), error);
  }
}

}  // namespace
}  // namespace velmora::grpc
