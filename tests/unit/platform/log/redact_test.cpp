#include "platform/log/redact.h"

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

TEST(RedactUrl, Table) {
  struct Case {
    std::string_view url;
    std::string_view want;
    std::optional<std::string_view> password;
  };
  const Case cases[] = {
      {"redis://user:secret@cache:6379/2", "redis://user@cache:6379/2", "secret"},
      {"redis://:secret@cache", "redis://cache", "secret"},
      {"https://app:p%40ss@store.example:443/", "https://app@store.example:443/", "p%40ss"},
      {"redis://user:@cache", "redis://user@cache", ""},
      {"redis://u:pa@ss@cache:6379", "redis://u@cache:6379", "pa@ss"},
      {"redis://u:pa:ss@cache", "redis://u@cache", "pa:ss"},
      {"http://user:p%40ss@store/x", "http://user@store/x", "p%40ss"},
      {"redis://user:sec ret@host", "redis://user@host", "sec ret"},  // not a valid URI
      // Unchanged: no password.
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379", std::nullopt},
      {"redis://user@cache", "redis://user@cache", std::nullopt},
      {"http://localhost:3001", "http://localhost:3001", std::nullopt},
      {"http://host/path?q=a:b@c", "http://host/path?q=a:b@c", std::nullopt},
      {"", "", std::nullopt},
      {"not a url", "not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_url_password(c.url), c.want) << c.url;
    EXPECT_EQ(url_password(c.url), c.password) << c.url;
  }
}

}  // namespace
}  // namespace velmora::log
