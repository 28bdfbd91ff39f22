#include "agent_server/src/main/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/log/style.h"

namespace velmora_agent_server {
namespace {

using velmora::log::Level;

struct Capture {
  std::vector<std::string> lines;
  std::unique_ptr<velmora::log::Logger> logger(const AppOpts& opts) {
    velmora::log::Logger::Options base;
    base.sink = [this](std::string_view line) { lines.emplace_back(line); };
    base.clock = [] { return std::time_t{1714555800}; };
    return make_logger(opts, std::move(base));
  }
};

void log_every_level(velmora::log::Logger& logger, std::string_view target) {
  for (Level level : {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace}) {
    if (logger.enabled(level, target)) logger.log(level, target, "m", {});
  }
}

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv(velmora::log::kStyleEnvVar); }
  void TearDown() override {
    for (const char* name : {"RUST_LOG", "VELMORA_LOG", "LOG_LEVEL", velmora::log::kStyleEnvVar}) {
      unsetenv(name);
    }
  }
};

TEST_F(LoggingTest, LevelFromFlags) {
  struct Case {
    AppOpts opts;
    std::size_t own_lines;  // of the five levels, for a velmora_agent_server target
  };
  const Case cases[] = {
      {{}, 3},
      {{.debug = true}, 4},
      {{.trace = true}, 5},
      {{.debug = true, .trace = true}, 5},
      {{.systemd = true}, 3},
  };
  for (const Case& c : cases) {
    Capture capture;
    auto logger = capture.logger(c.opts);
    log_every_level(*logger, "velmora_agent_server::v2::tunnel");
    log_every_level(*logger, "common::device_quota");
    log_every_level(*logger, "velmora::grpc");
    EXPECT_EQ(capture.lines.size(), c.own_lines);
  }
}

// A filter an operator puts in the environment changes nothing.
TEST_F(LoggingTest, EnvironmentFilterIgnored) {
  for (const char* name : {"RUST_LOG", "VELMORA_LOG", "LOG_LEVEL"}) setenv(name, "trace", 1);
  Capture capture;
  auto logger = capture.logger({});
  log_every_level(*logger, "velmora_agent_server");
  log_every_level(*logger, "common::device_quota");
  EXPECT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(logger->filter().max_level(), Level::kInfo);
}

TEST_F(LoggingTest, TimestampUnlessSystemd) {
  Capture capture;
  capture.logger({})->log(Level::kInfo, "velmora_agent_server",
                          "Listening on 0.0.0.0:3004 for http", {});
  capture.logger({.systemd = true})
      ->log(Level::kInfo, "velmora_agent_server", "Listening on 0.0.0.0:3004 for http", {});
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(
      capture.lines[0],
      "[2024-05-01T09:30:00Z INFO  velmora_agent_server] Listening on 0.0.0.0:3004 for http\n");
  EXPECT_EQ(capture.lines[1], "[INFO  velmora_agent_server] Listening on 0.0.0.0:3004 for http\n");
}

TEST_F(LoggingTest, RealClockTimestamp) {
  std::vector<std::string> lines;
  velmora::log::Logger::Options base;
  base.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  make_logger({}, std::move(base))->log(Level::kWarn, "velmora_agent_server", "x", {});
  ASSERT_EQ(lines.size(), 1u);
  // "[YYYY-MM-DDThh:mm:ssZ WARN  velmora_agent_server] x"
  const std::string& line = lines[0];
  constexpr std::string_view kShape = "[dddd-dd-ddTdd:dd:ddZ WARN  velmora_agent_server] x\n";
  ASSERT_EQ(line.size(), kShape.size()) << line;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(line[i], kShape[i]) << line;
    }
  }
}

TEST_F(LoggingTest, StyleSetting) {
  struct Case {
    const char* value;
    bool styled;
  };
  // Tests do not run with standard error on a terminal, so auto means plain.
  const Case cases[] = {
      {nullptr, false}, {"auto", false}, {"never", false}, {"always", true}, {"yes", false},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv(velmora::log::kStyleEnvVar, c.value, 1);
    } else {
      unsetenv(velmora::log::kStyleEnvVar);
    }
    Capture capture;
    capture.logger({.systemd = true})->log(Level::kError, "velmora_agent_server", "m", {});
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].find('\x1b') != std::string::npos, c.styled)
        << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace velmora_agent_server
