#pragma once
// The listen address: the IPv4 wildcard address and the port from PORT.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora_agent_server {

struct ListenAddress {
  std::uint16_t port = 0;  // 0: the operating system picks one when binding

  // "0.0.0.0:3004".
  std::string to_string() const;
  bool operator==(const ListenAddress&) const = default;
};

// The port text is not a socket address port.
struct AddrParseError {
  // The form the final "Error: " line shows.
  std::string debug() const { return "AddrParseError(Socket)"; }
};

// PORT's value, or "3004" when it is unset or not valid UTF-8.
std::string listen_port_text();

// Parses "0.0.0.0:" followed by `port_text`: only ASCII decimal digits (leading zeros
// allowed) with a value of at most 65535; anything else, the empty text included, fails.
std::expected<ListenAddress, AddrParseError> parse_listen_address(std::string_view port_text);

// "Listening on 0.0.0.0:3004 for http", logged before any backend is contacted.
std::string listening_message(const ListenAddress& address);

}  // namespace velmora_agent_server
