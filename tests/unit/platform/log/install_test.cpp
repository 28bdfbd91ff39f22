// The process-wide logger: installed once, dropping records before it is installed and
// formatting nothing below its level.
#include <gtest/gtest.h>

#include "platform/log/logger.h"

namespace {

int formatted = 0;

struct Counted {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, format_context& ctx) const {
    ++formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace velmora::log {
namespace {

TEST(LoggerInstall, GlobalFunctions) {
  std::vector<std::string> lines;
  info("velmora_agent_server", "before install");

  Logger::Options options;
  options.timestamps = false;
  options.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(install(
      std::make_unique<Logger>(Filter("velmora_agent_server", Level::kDebug), std::move(options))));
  EXPECT_FALSE(install(std::make_unique<Logger>(Filter("x", Level::kTrace))));

  EXPECT_TRUE(level_enabled(Level::kDebug));
  EXPECT_FALSE(level_enabled(Level::kTrace));

  info("velmora_agent_server::v2", "Connected to Redis", {{"redis_url", "redis://cache"}});
  debugf("velmora_agent_server", "n={}", 3);
  tracef("velmora_agent_server", "{}", Counted{});
  errorf("common::device_quota", "{}", Counted{});
  error("velmora::grpc", "dropped");
  EXPECT_EQ(formatted, 0);
  warnf("velmora_agent_server", "{}", Counted{});
  EXPECT_EQ(formatted, 1);

  const std::vector<std::string> want = {
      "[INFO  velmora_agent_server::v2] Connected to Redis redis_url=redis://cache\n",
      "[DEBUG velmora_agent_server] n=3\n",
      "[WARN  velmora_agent_server] counted\n",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace velmora::log
