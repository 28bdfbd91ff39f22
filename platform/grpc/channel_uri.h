#pragma once
// The URL of a backend service: "scheme://[user[:password]@]host[:port][/path]".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::grpc {

struct ChannelUri {
  std::string scheme;    // lower case; empty when the text has none
  std::string userinfo;  // "user" or "user:password"; never shown in error texts
  std::string host;      // as written, IPv6 literals with their brackets; may be empty
  uint16_t port = 0;     // the explicit port, or 443 for "https" and 80 otherwise

  bool tls() const { return scheme == "https"; }
  // "host:port", what connection errors name.
  std::string authority() const;
};

// Parses the text; fails with the reason ("empty string", "invalid uri character",
// "invalid scheme", "invalid authority", "invalid port number", "invalid format").
std::expected<ChannelUri, std::string> parse_channel_uri(std::string_view text);

}  // namespace velmora::grpc
