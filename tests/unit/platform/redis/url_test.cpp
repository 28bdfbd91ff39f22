/*
 * Runs parse_url over two tables of Redis URLs. An accepted URL is checked field by field and then
 * through display(), so a wrong default and a wrong rendering show up apart; a refused one is
 * checked by error kind and full text. The tests share no state. Since the messages are compared
 * whole, rewording one means changing the second table too.
 */
#include <gtest/gtest.h>

#include "platform/redis/config.h"

namespace velmora::redis {
namespace {

struct Accepted {
  const char* url;
  const char* host;
  std::uint16_t port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The full 32-bit range is valid: 4294967295 parses, while 4294967296 is among the refused
  // forms. No path, or a bare '/', means 0.
  std::uint32_t database;
  const char* display;
};

TEST(RedisUrl, AcceptedForms) {
  const Accepted cases[] = {
      {"redis://localhost", "localhost", 6379, {}, {}, 0, "redis://localhost:6379/0"},
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, {}, {}, 2, "redis://127.0.0.1:6380/2"},
      {"redis://h:6379/", "h", 6379, {}, {}, 0, "redis://h:6379/0"},
      {"redis://h:/", "h", 6379, {}, {}, 0, "redis://h:6379/0"},
      {"REDIS://h", "h", 6379, {}, {}, 0, "redis://h:6379/0"},
      {"redis://:secret@h:1/15", "h", 1, {}, "secret", 15, "redis://h:1/15"},
      {"redis://alice:secret@h", "h", 6379, "alice", "secret", 0, "redis://alice@h:6379/0"},
      {"redis://alice@h", "h", 6379, "alice", {}, 0, "redis://alice@h:6379/0"},
      {"redis://al%69ce:p%40ss%3Aw%2F@h", "h", 6379, "alice", "p@ss:w/", 0,
       "redis://alice@h:6379/0"},
      // A raw '@' or ':' in the password: the host starts after the last '@'.
      {"redis://:p@ss:w@h:7", "h", 7, {}, "p@ss:w", 0, "redis://h:7/0"},
      {"redis://:@h", "h", 6379, {}, "", 0, "redis://h:6379/0"},
      {"redis://[::1]:7000/3", "::1", 7000, {}, {}, 3, "redis://[::1]:7000/3"},
      {"redis://[::1]", "::1", 6379, {}, {}, 0, "redis://[::1]:6379/0"},
      {"redis://h:65535/4294967295", "h", 65535, {}, {}, 4294967295u, "redis://h:65535/4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto config = parse_url(c.url);
    // Ends the test at a refused URL, since the lines below read the fields through the result and
    // need a value there.
    ASSERT_TRUE(config.has_value()) << config.error().description();
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->port, c.port);
    EXPECT_EQ(config->username, c.username);
    EXPECT_EQ(config->password, c.password);
    EXPECT_EQ(config->database, c.database);
    EXPECT_EQ(config->display(), c.display);
  }
}

TEST(RedisUrl, RefusedFormsNeverEchoTheUserInformation) {
  struct Refused {
    const char* url;
    const char* description;
  };
  const Refused cases[] = {
      {"rediss://:secret@h",
       "Redis configuration error: unsupported Redis URL scheme \"rediss\" "
       "(only redis:// is supported)"},
      {"http://h:6379",
       "Redis configuration error: unsupported Redis URL scheme \"http\" (only "
       "redis:// is supported)"},
      {"redis+unix:///tmp/redis.sock",
       "Redis configuration error: unsupported Redis URL scheme \"redis+unix\" (only redis:// is "
       "supported)"},
      {"unix:///tmp/redis.sock",
       "Redis configuration error: unsupported Redis URL scheme "
       "\"unix\" (only redis:// is supported)"},
      {"localhost:6379",
       "Redis configuration error: invalid Redis URL: expected "
       "redis://[[user]:password@]host[:port][/db]"},
      {"",
       "Redis configuration error: invalid Redis URL: expected "
       "redis://[[user]:password@]host[:port][/db]"},
      {"redis://", "Redis configuration error: invalid Redis URL: no host"},
      {"redis://:secret@", "Redis configuration error: invalid Redis URL: no host"},
      {"redis://:secret@:6379", "Redis configuration error: invalid Redis URL: no host"},
      {"redis://h:0", "Redis configuration error: invalid Redis URL: bad port"},
      {"redis://h:65536", "Redis configuration error: invalid Redis URL: bad port"},
      {"redis://h:-1", "Redis configuration error: invalid Redis URL: bad port"},
      {"redis://h:6x", "Redis configuration error: invalid Redis URL: bad port"},
      {"redis://h/x",
       "Redis configuration error: invalid Redis URL: the path must be a database "
       "number"},
      {"redis://h/-1",
       "Redis configuration error: invalid Redis URL: the path must be a "
       "database number"},
      {"redis://h/1/2",
       "Redis configuration error: invalid Redis URL: the path must be a "
       "database number"},
      {"redis://h/4294967296",
       "Redis configuration error: invalid Redis URL: the path must be a "
       "database number"},
      {"redis://:secret@h?db=1",
       "Redis configuration error: invalid Redis URL: query and "
       "fragment are not supported"},
      {"redis://[::1:6379", "Redis configuration error: invalid Redis URL: unclosed '[' in host"},
      {"redis://[::1]x", "Redis configuration error: invalid Redis URL: bad text after the host"},
      {"redis://:sec%zzret@h",
       "Redis configuration error: invalid percent-encoding in the Redis "
       "URL password"},
      {"redis://:secret%4@h",
       "Redis configuration error: invalid percent-encoding in the Redis "
       "URL password"},
      {"redis://sec%g0ret:x@h",
       "Redis configuration error: invalid percent-encoding in the "
       "Redis URL user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto config = parse_url(c.url);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ErrorKind::kConfig);
    EXPECT_EQ(config.error().description(), c.description);
    // A user name or password that holds "sec" must not come back in the message. The comparison
    // above would still pass if the expected text in the table contained it too; this check would
    // not.
    EXPECT_EQ(config.error().description().find("sec"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::redis
