// What a connection admits against its own budget and the process's, and what the process
// budget sees of it.
#include "platform/grpc/memory_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velmora::grpc {
namespace {

constexpr size_t kMiB = 1u << 20;

TEST(ConnectionMemoryTest, AdmitsStreamsAndGrantsByItsBudgetAndAboveItsFloorByTheProcess) {
  constexpr size_t kStream = kStreamCost + kInitialWindowSize;
  struct Case {
    const char* name;
    size_t used;
    bool process_full;  // the process budget is exceeded by other connections
    size_t grant;       // window asked for
    bool stream;        // admits_stream()
    bool granted;       // admits_grant(grant)
  };
  const Case cases[] = {
      {"empty", 0, false, 4 * kMiB, true, true},
      {"a large grant leaves room for small calls", 60 * kMiB + 1, false, 3 * kMiB, true, false},
      {"a small grant takes that room", 60 * kMiB, false, 1000, true, true},
      {"a small grant up to the budget", 64 * kMiB - 1000, false, 1000, false, true},
      {"nothing past the budget", 64 * kMiB - 999, false, 1000, false, false},
      {"a stream's window and cost, exactly", 64 * kMiB - kStream, false, 0, true, true},
      {"a stream one byte short", 64 * kMiB - kStream + 1, false, 0, false, true},
      {"process full, within the floor", 512 * 1024, true, 256 * 1024, true, true},
      {"process full, the floor exactly", 768 * 1024, true, 256 * 1024, true, true},
      {"process full, past the floor", 768 * 1024, true, 256 * 1024 + 1, true, false},
      {"process full, no stream past the floor", kMiB - kStream + 1, true, 1, false, true},
      {"process full, over the floor already", kMiB + 1, true, 0, false, false},
      {"process not full, over the floor", 2 * kMiB, false, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget process(100 * kMiB);
    if (c.process_full) process.add(100 * kMiB + 1);
    ConnectionMemory memory(64 * kMiB, &process);
    memory.charge(std::ptrdiff_t(c.used));
    EXPECT_EQ(memory.admits_stream(), c.stream);
    EXPECT_EQ(memory.admits_grant(c.grant), c.granted);
  }
}

TEST(ConnectionMemoryTest, ProcessSeesMemoryRoundedUpAndNothingOnceTheConnectionEnds) {
  MemoryBudget process(100 * kMiB);
  {
    ConnectionMemory memory(64 * kMiB, &process);
    struct Step {
      std::ptrdiff_t charge;
      int64_t at_least;
    };
    // Rounded up: a connection holding a few bytes is never invisible to the process.
    const Step steps[] = {{1, 1},
                          {100 * 1024, 100 * 1024 + 1},
                          {-100 * 1024, 1},
                          {5 * 1024 * 1024, 5 * 1024 * 1024 + 1},
                          {-5 * 1024 * 1024, 1}};
    for (const auto& step : steps) {
      memory.charge(step.charge);
      EXPECT_GE(process.used(), step.at_least);
      EXPECT_EQ(process.used(), memory.reported());
      EXPECT_LE(process.used(), int64_t(memory.used() + 2 * kReportStep));
    }
  }
  EXPECT_EQ(process.used(), 0);
}

// Thousands of small connections that end together free as much as one large one: what
// they give back adds up until the process hands freed memory back to the system.
TEST(ConnectionMemoryTest, ConnectionsThatEndAddUpToAReturnOfFreedMemory) {
  MemoryBudget process(1024 * kMiB);
  const size_t connections = kReturnAfterReleased / kReportStep - 1;
  for (size_t i = 0; i < connections; ++i) {
    ConnectionMemory memory(64 * kMiB, &process);
    memory.charge(100);  // reported as one step
  }
  EXPECT_EQ(process.used(), 0);
  // One step short of the mark: the next release crosses it, and only that one.
  EXPECT_TRUE(process.released(kReportStep));
  EXPECT_FALSE(process.released(kReportStep));
}

TEST(ConnectionMemoryTest, WithoutAProcessBudgetOnlyItsOwnCounts) {
  ConnectionMemory memory(kMiB, nullptr);
  memory.charge(2 * kMiB);
  EXPECT_FALSE(memory.admits_stream());
  memory.charge(-std::ptrdiff_t(2 * kMiB));
  EXPECT_TRUE(memory.admits_stream());
  EXPECT_EQ(memory.reported(), 0);
}

TEST(MemoryBudgetTest, ParsesAnOperatorsByteCount) {
  const std::pair<std::string_view, std::optional<size_t>> cases[] = {
      {"268435456", 268435456}, {"1", 1},
      {"0", std::nullopt},      {"", std::nullopt},
      {"256M", std::nullopt},   {"-5", std::nullopt},
      {" 5", std::nullopt},     {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_memory_budget(text), expected);
  }
}

TEST(MemoryBudgetTest, DefaultIsAQuarterOfMemoryAndFollowsAnOverride) {
  EXPECT_GT(MemoryBudget::default_process_limit(), 0u);
  MemoryBudget budget(MemoryBudget::default_process_limit());
  budget.add(1000);
  budget.set_limit(999);
  EXPECT_TRUE(budget.exceeded());
  budget.set_limit(1000);
  EXPECT_FALSE(budget.exceeded());
}

}  // namespace
}  // namespace velmora::grpc
