#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::log {
namespace {

struct Captured {
  std::mutex mutex;
  std::vector<std::string> writes;
};

std::unique_ptr<Logger> capturing(Captured& sink, Level level, bool timestamps = false) {
  Logger::Options options;
  options.timestamps = timestamps;
  options.sink = [&sink](std::string_view line) {
    std::lock_guard lock(sink.mutex);
    sink.writes.emplace_back(line);
  };
  options.clock = [] { return std::time_t{1714555800}; };
  return std::make_unique<Logger>(Filter("velmora_agent_server", level), std::move(options));
}

TEST(Logger, FiltersAndFormats) {
  Captured sink;
  auto logger = capturing(sink, Level::kDebug, true);
  Field fields[] = {{"n", "3"}};
  logger->log(Level::kInfo, "velmora_agent_server", "hello", fields);
  EXPECT_TRUE(logger->enabled(Level::kDebug, "velmora_agent_server::v2"));
  EXPECT_FALSE(logger->enabled(Level::kTrace, "velmora_agent_server::v2"));
  EXPECT_FALSE(logger->enabled(Level::kError, "common::device_quota"));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "[2024-05-01T09:30:00Z INFO  velmora_agent_server] hello n=3\n");
}

// Each record reaches the sink as one write holding exactly one whole record.
TEST(Logger, OneWritePerRecordAcrossThreads) {
  Captured sink;
  auto logger = capturing(sink, Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string message = std::string(200, static_cast<char>('a' + t)) + "\nsecond line";
      for (int i = 0; i < 200; ++i) {
        logger->log(Level::kInfo, "velmora_agent_server", message, {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(sink.writes.size(), 8u * 200u);
  for (const std::string& w : sink.writes) {
    char c = w[std::string_view("[INFO  velmora_agent_server] ").size()];
    EXPECT_EQ(w, "[INFO  velmora_agent_server] " + std::string(200, c) + "\n    second line\n");
  }
}

}  // namespace
}  // namespace velmora::log
