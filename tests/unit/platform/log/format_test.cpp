#include "platform/log/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::log {
namespace {

// 2024-05-01T09:30:00Z
constexpr std::time_t kTime = 1714555800;

std::string line(bool timestamps, Level level, std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}, bool styled = false) {
  std::string out;
  format_record(out, LineFormat{timestamps, styled}, kTime, level, target, message, fields);
  return out;
}

TEST(LogFormat, Timestamp) {
  EXPECT_EQ(format_timestamp(kTime), "2024-05-01T09:30:00Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(4102444799), "2099-12-31T23:59:59Z");
}

TEST(LogFormat, Lines) {
  struct Case {
    bool timestamps;
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view want;
  };
  const Case cases[] = {
      {true,
       Level::kInfo,
       "velmora_agent_server",
       "Listening on 0.0.0.0:3004 for http",
       {},
       "[2024-05-01T09:30:00Z INFO  velmora_agent_server] Listening on 0.0.0.0:3004 for http\n"},
      {false,
       Level::kInfo,
       "velmora_agent_server",
       "Listening on 0.0.0.0:3004 for http",
       {},
       "[INFO  velmora_agent_server] Listening on 0.0.0.0:3004 for http\n"},
      {true,
       Level::kError,
       "velmora_agent_server::v2",
       "Failed connecting to store service",
       {},
       "[2024-05-01T09:30:00Z ERROR velmora_agent_server::v2] Failed connecting to store "
       "service\n"},
      {false, Level::kWarn, "t", "m", {}, "[WARN  t] m\n"},
      {false, Level::kDebug, "t", "m", {}, "[DEBUG t] m\n"},
      {false, Level::kTrace, "t", "m", {}, "[TRACE t] m\n"},
      {true,
       Level::kInfo,
       "velmora_agent_server::v2",
       "Connected to store service",
       {{"store_url", "http://localhost:3001"}},
       "[2024-05-01T09:30:00Z INFO  velmora_agent_server::v2] Connected to store service "
       "store_url=http://localhost:3001\n"},
      {false,
       Level::kDebug,
       "velmora_agent_server::v2::tunnel",
       "Terminating keep-alive task",
       {{"device_id", "dev-1"}, {"e", "status: Unavailable"}},
       "[DEBUG velmora_agent_server::v2::tunnel] Terminating keep-alive task device_id=dev-1 "
       "e=status: Unavailable\n"},
      {false, Level::kInfo, "t", "", {{"k", ""}}, "[INFO  t]  k=\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(c.timestamps, c.level, c.target, c.message, c.fields), c.want) << c.want;
  }
}

// Line breaks in the message or in a value (which may come from an agent or a backend)
// continue the record on an indented line, so they can never start a line of their own.
TEST(LogFormat, ContinuationLines) {
  struct Case {
    std::string_view message;
    std::vector<Field> fields;
    std::string_view want;
  };
  const Case cases[] = {
      {"first\nsecond", {}, "[INFO  t] first\n    second\n"},
      {"a\n\nb", {}, "[INFO  t] a\n    \n    b\n"},
      {"crlf\r\nnext", {}, "[INFO  t] crlf\n    next\n"},
      {"cr\roverwrite", {}, "[INFO  t] cr\n    overwrite\n"},
      {"trailing\n", {}, "[INFO  t] trailing\n    \n"},
      {"m",
       {{"device_id", "dev-1\n[2024-05-01T09:30:00Z ERROR velmora_agent_server] forged"}},
       "[INFO  t] m device_id=dev-1\n    [2024-05-01T09:30:00Z ERROR velmora_agent_server] "
       "forged\n"},
      {"m", {{"a", "x\r\ny"}, {"b", "z"}}, "[INFO  t] m a=x\n    y b=z\n"},
  };
  for (const Case& c : cases) {
    std::string got = line(false, Level::kInfo, "t", c.message, c.fields);
    EXPECT_EQ(got, c.want);
    // Every line after the first starts with the indent.
    for (std::size_t pos = got.find('\n'); pos + 1 < got.size(); pos = got.find('\n', pos + 1)) {
      EXPECT_EQ(got.substr(pos + 1, 4), "    ") << got;
    }
  }
}

TEST(LogFormat, Styled) {
  EXPECT_EQ(line(true, Level::kInfo, "velmora_agent_server", "hi", {{"k", "v"}}, true),
            "\x1b[2m[\x1b[0m2024-05-01T09:30:00Z \x1b[32mINFO \x1b[0m velmora_agent_server"
            "\x1b[2m]\x1b[0m hi \x1b[3mk\x1b[0m=v\n");
  const std::pair<Level, std::string_view> colours[] = {
      {Level::kError, "\x1b[31mERROR"}, {Level::kWarn, "\x1b[33mWARN "},
      {Level::kInfo, "\x1b[32mINFO "},  {Level::kDebug, "\x1b[34mDEBUG"},
      {Level::kTrace, "\x1b[36mTRACE"},
  };
  for (auto [level, want] : colours) {
    EXPECT_NE(line(false, level, "t", "m", {}, true).find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace velmora::log
