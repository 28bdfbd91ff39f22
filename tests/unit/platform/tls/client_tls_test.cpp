/*
 * Feeds host strings to make_server_name and checks the returned name and address flag, or the
 * refusal.
 */
#include "platform/tls/client_tls.h"

#include <gtest/gtest.h>

namespace velmora::tls {
namespace {

TEST(ServerName, AcceptsDnsNamesAndAddresses) {
  // Brackets around an IPv6 address are taken off, while the trailing dot of a DNS name stays.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"localhost", "localhost", false},
      {"store.example.com", "store.example.com", false},
      {"store.example.com.", "store.example.com.", false},
      {"a_b-c.internal", "a_b-c.internal", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"[fe80::1]", "fe80::1", true},
  };
  for (const auto& [host, name, is_ip] : cases) {
    auto server_name = make_server_name(host);
    ASSERT_TRUE(server_name.has_value()) << host;
    EXPECT_EQ(server_name->name, name);
    EXPECT_EQ(server_name->is_ip, is_ip);
  }
}

TEST(ServerName, RefusesWhatIsNoServerName) {
  for (const char* host :
       {"", "-store", "store-", "a..b", "store!", "1.2.3", "256.1.1.1", "[not-ip]", "x.123"}) {
    auto server_name = make_server_name(host);
    ASSERT_FALSE(server_name.has_value()) << host;
    EXPECT_EQ(server_name.error(), "invalid dns name");
  }
  // A DNS label holds at most 63 bytes.
  EXPECT_FALSE(make_server_name(std::string(64, 'a') + ".com").has_value());
  EXPECT_TRUE(make_server_name(std::string(63, 'a') + ".com").has_value());
}

}  // namespace
}  // namespace velmora::tls
