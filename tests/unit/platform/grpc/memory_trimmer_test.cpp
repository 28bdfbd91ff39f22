// The trimmer: a thread that cannot start is reported, never fatal; passes are rate-limited.
#include "platform/grpc/memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

namespace velmora::grpc {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(MemoryTrimmerTest, ThreadThatCannotStartIsReportedAndRequestsDoNothing) {
  std::atomic<int> trims = 0;
  MemoryTrimmer::Options options;
  options.trim = [&] { ++trims; };
  // As std::thread fails when the address space or the thread limit is exhausted.
  options.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  MemoryTrimmer trimmer(options);
  EXPECT_FALSE(trimmer.start().empty());
  EXPECT_FALSE(trimmer.running());
  trimmer.request();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(trims, 0);
}

TEST(MemoryTrimmerTest, RequestsWithinTheIntervalShareOnePass) {
  std::atomic<int> trims = 0;
  MemoryTrimmer::Options options;
  options.delay = 0ms;
  options.second_trim_after = 0ms;
  options.interval = std::chrono::hours(1);
  options.trim = [&] { ++trims; };
  MemoryTrimmer trimmer(options);
  ASSERT_EQ(trimmer.start(), "");
  EXPECT_EQ(trimmer.start(), "");  // once only
  trimmer.request();
  ASSERT_TRUE(eventually([&] { return trims == 2; }));  // one pass trims twice
  for (int i = 0; i < 100; ++i) trimmer.request();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims, 2);
  // The destructor stops the waiting thread rather than wait out the interval.
}

}  // namespace
}  // namespace velmora::grpc
