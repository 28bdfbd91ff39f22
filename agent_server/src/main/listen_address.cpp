/*
 * Builds the server's listen address from the PORT text and formats it for the log; only the port
 * varies, the host is fixed to the IPv4 wildcard.
 */
#include "agent_server/src/main/listen_address.h"

#include <fmt/format.h>

#include "agent_server/src/consts.h"
#include "agent_server/src/env/env.h"

namespace velmora_agent_server {

std::string ListenAddress::to_string() const {
  return fmt::format("0.0.0.0:{}", port);
}

std::string listen_port_text() {
  return env_text_or(consts::env_vars::PORT, consts::defaults::PORT);
}

std::expected<ListenAddress, AddrParseError> parse_listen_address(std::string_view port_text) {
  // Without this check the loop would not run and empty text would pass as port 0.
  if (port_text.empty()) return std::unexpected(AddrParseError{});
  std::uint32_t value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected(AddrParseError{});
    // For "65536" the value goes 6, 65, 655, 6553, 65536 and is refused at the last digit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so any number of leading zeros is fine and no length overflows.
    if (value > 65535) return std::unexpected(AddrParseError{});
  }
  return ListenAddress{static_cast<std::uint16_t>(value)};
}

std::string listening_message(const ListenAddress& address) {
  return fmt::format("Listening on {} for http", address.to_string());
}

}  // namespace velmora_agent_server
