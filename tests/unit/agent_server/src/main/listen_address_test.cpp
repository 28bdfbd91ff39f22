/*
 * Covers how the listening port is obtained and shown: listen_port_text() reads it from the
 * environment as raw text, parse_listen_address() validates that text, and the resulting address
 * is formatted for display and for the startup message.
 */
#include "agent_server/src/main/listen_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "agent_server/src/consts.h"

namespace velmora_agent_server {
namespace {

TEST(ListenAddress, Parse) {
  struct Case {
    std::string_view port_text;
    std::optional<std::uint16_t> port;
  };
  // Just ASCII digits with a value up to 65535 pass. Leading zeros are free, so the limit is on
  // the value, not the length: the long zero-padded 3004 parses while 65536 does not. Signs and
  // surrounding whitespace are refused.
  const Case cases[] = {
      {"3004", 3004},
      {"03004", 3004},
      {"0000000000000000000003004", 3004},
      {"0", 0},
      {"65535", 65535},
      {"1", 1},
      {"", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"3004 ", std::nullopt},
      {" 3004", std::nullopt},
      {"3004\n", std::nullopt},
      {"+3004", std::nullopt},
      {"-1", std::nullopt},
      {"port", std::nullopt},
      {"3e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"3004:1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listen_address(c.port_text);
    if (c.port) {
      ASSERT_TRUE(parsed.has_value()) << c.port_text;
      EXPECT_EQ(parsed->port, *c.port);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.port_text;
      EXPECT_EQ(parsed.error().debug(), "AddrParseError(Socket)");
    }
  }
}

TEST(ListenAddress, DisplayAndMessage) {
  EXPECT_EQ(ListenAddress{3004}.to_string(), "0.0.0.0:3004");
  // The address holds a number, so the leading zero is gone when printed.
  EXPECT_EQ(parse_listen_address("03004")->to_string(), "0.0.0.0:3004");
  EXPECT_EQ(ListenAddress{0}.to_string(), "0.0.0.0:0");
  EXPECT_EQ(listening_message(ListenAddress{3004}), "Listening on 0.0.0.0:3004 for http");
}

TEST(ListenAddress, PortFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    // Text, not a number: "3004 " comes back with its space, and rejecting it is left to the
    // parser.
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "3004"},
      {"\xff\xfe", "3004"},  // not UTF-8: as if unset
      {"", ""},              // empty is a value (and then fails to parse)
      {"8080", "8080"},
      {"3004 ", "3004 "},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv(consts::env_vars::PORT, c.value->c_str(), 1);
    } else {
      unsetenv(consts::env_vars::PORT);
    }
    EXPECT_EQ(listen_port_text(), c.want);
  }
  // The environment is shared by the whole process, so the last case's value must not reach later
  // tests.
  unsetenv(consts::env_vars::PORT);
}

}  // namespace
}  // namespace velmora_agent_server
