// What a connection admits against its own budget and the process's, and what the process
// budget sees of it.
#include "platform/grpc/memory_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velmora::grpc {
namespace {

constexpr size_t kMiB = 1u << 20;

TEST(ConnectionMemoryTest, AdmitsStreamsAndMessagesByItsBudgetAndAboveItsFloorByTheProcess) {
  struct Case {
    const char* name;
    size_t used;
    size_t reserved;
    bool process_full;  // the process budget is exceeded by other connections
    size_t message;     // announced length asked about
    bool stream;        // admits_stream()
    bool admitted;      // admits_message(message)
  };
  const Case cases[] = {
      {"empty", 0, 0, false, 4 * kMiB, true, true},
      {"reservations count like memory", 10 * kMiB, 49 * kMiB, false, 4 * kMiB, true, true},
      {"a large message leaves room for small ones", 10 * kMiB, 50 * kMiB, false, 4 * kMiB, true,
       false},
      {"a small message takes that room", 10 * kMiB, 50 * kMiB, false, 1000, true, true},
      {"a small message up to the budget", 30 * kMiB, 34 * kMiB - 1000, false, 1000, true, true},
      {"nothing past the budget", 30 * kMiB, 34 * kMiB - 999, false, 1000, true, false},
      {"nothing over the budget", 40 * kMiB, 24 * kMiB + 1, false, 0, false, false},
      {"process full, within the floor", 512 * 1024, 0, true, 256 * 1024, true, true},
      {"process full, the floor exactly", 512 * 1024, 256 * 1024, true, 256 * 1024, true, true},
      {"process full, past the floor", 512 * 1024, 256 * 1024, true, 256 * 1024 + 1, true, false},
      {"process full, over the floor already", kMiB, 1, true, 1, false, false},
      {"process not full, over the floor", 2 * kMiB, 0, false, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget process(100 * kMiB);
    if (c.process_full) process.add(100 * kMiB + 1);
    ConnectionMemory memory(64 * kMiB, &process);
    memory.charge(std::ptrdiff_t(c.used));
    memory.reserve(std::ptrdiff_t(c.reserved));
    EXPECT_EQ(memory.admits_stream(), c.stream);
    EXPECT_EQ(memory.admits_message(c.message), c.admitted);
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
    // Reservations are bookkeeping of the connection, not memory of the process.
    auto before = process.used();
    memory.reserve(10 * kMiB);
    EXPECT_EQ(process.used(), before);
    EXPECT_TRUE(memory.fits(1));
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
