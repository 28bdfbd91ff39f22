/*
 * Turns the text of a channel URL into scheme, userinfo, host and port, or a short error. split()
 * checks the characters and cuts the text into views; parse_channel_uri() then takes host and port
 * apart and fills in a default port. Whatever follows the authority is dropped, and an empty host
 * is accepted here.
 */
#include "platform/grpc/channel_uri.h"

#include <cctype>

#include "fmt/format.h"

namespace velmora::grpc {
namespace {

bool valid_uri_char(char c) {
  // Without the cast, bytes from 0x80 up could be negative where char is signed and would fall
  // under the wrong bound.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' &&
         c != '|' && c != '}';
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Views into the caller's text, valid only as long as that text is.
struct Parts {
  std::string_view scheme, userinfo, hostport, rest;
};

// Splits without judging the pieces; the authority ends at the first '/', '?' or '#'.
std::expected<Parts, std::string> split(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string"));
  for (char c : text) {
    if (!valid_uri_char(c)) return std::unexpected(std::string("invalid uri character"));
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("invalid format"));
  Parts parts;
  parts.scheme = text.substr(0, sep);
  if (!valid_scheme(parts.scheme)) return std::unexpected(std::string("invalid scheme"));
  std::string_view after = text.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  // The last '@' counts: "a@b@host" gives userinfo "a@b" and host "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    parts.hostport = authority.substr(at + 1);
  } else {
    parts.hostport = authority;
  }
  return parts;
}

}  // namespace

// The port is written even when it is the default, as in "example.com:443"; userinfo is left out.
std::string ChannelUri::authority() const {
  return fmt::format("{}:{}", host, port);
}

std::expected<ChannelUri, std::string> parse_channel_uri(std::string_view text) {
  auto parts = split(text);
  if (!parts) return std::unexpected(parts.error());
  ChannelUri uri;
  for (char c : parts->scheme) uri.scheme.push_back(static_cast<char>(std::tolower(c)));
  uri.userinfo = std::string(parts->userinfo);

  std::string_view hostport = parts->hostport;
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid authority"));
    // The brackets stay part of the host: "[::1]:50051" gives host "[::1]" and port text "50051".
    // Only a colon may follow the closing bracket.
    uri.host = std::string(hostport.substr(0, close + 1));
    std::string_view tail = hostport.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::unexpected(std::string("invalid authority"));
      port_text = tail.substr(1);
    }
  } else {
    size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      // A second colon means an IPv6 address without brackets, where "::1:80" would leave open
      // which part is the port.
      if (hostport.find(':', colon + 1) != std::string_view::npos) {
        return std::unexpected(std::string("invalid authority"));
      }
      port_text = hostport.substr(colon + 1);
      hostport = hostport.substr(0, colon);
    }
    uri.host = std::string(hostport);
  }
  for (char c : uri.host) {
    if (c == '[' || c == ']' || c == '@') {
      if (uri.host.front() != '[') return std::unexpected(std::string("invalid authority"));
    }
  }
  // "host:" and "host" both leave the text empty and get the default port.
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::unexpected(std::string("invalid port number"));
      }
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so the value before a step is at most 65535 and ten times that
      // plus 9 cannot overflow. "70000" is refused at its fifth digit.
      if (port > 65535) return std::unexpected(std::string("invalid port number"));
    }
    uri.port = static_cast<uint16_t>(port);
  } else {
    uri.port = uri.tls() ? 443 : 80;
  }
  return uri;
}

}  // namespace velmora::grpc
