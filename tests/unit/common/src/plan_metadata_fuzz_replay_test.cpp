// Runs the fuzz property of the plan metadata reader over the seed corpus and seeded
// mutations of it, so the sanitizers see the reader on malformed input in CI.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/plan_metadata_check.h"

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(PLAN_METADATA_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const kTokens[] = {"[",     "]",        "{",   "}",          ",",
                                        ":",     "\"",       "\\",  "null",       "-0",
                                        "1e999", "[[[[[[[[", "2.5", "4294967296", "\"maxDevices\":",
                                        "\x01",  "\xff"};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      default:
        s.resize(pos);
        break;
    }
  }
  return s;
}

TEST(PlanMetadataFuzzReplay, SeedsAndMutationsKeepTheProperty) {
  const auto seeds = corpus();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(20261217);
  for (const auto& seed : seeds) {
    ASSERT_TRUE(velmora::fuzz::check_plan_metadata(seed)) << seed;
    for (int i = 0; i < 2000; ++i) {
      const std::string input = mutate(seed, rng);
      ASSERT_TRUE(velmora::fuzz::check_plan_metadata(input)) << input;
    }
  }
}

TEST(PlanMetadataFuzzReplay, PositionSuffixIsMatchedExactly) {
  struct Case {
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"expected value at line 1 column 0", true},
      {"x at line 12 column 305", true},
      {"trailing comma at line 3 column 007", true},
      // A description may itself mention a position; only the last one counts.
      {"bad at line 1 column 2 at line 1 column 2", true},
      {"invalid type: string \"a\nb\", expected u32 at line 1 column 21", true},
      {" at line 1 column 2", false},  // no description
      {"expected value at line 0 column 4", false},
      {"expected value at line 01 column 4", false},
      {"expected value at line column 4", false},
      {"expected value at line 1 column ", false},
      {"expected value at line 1 column 4 ", false},  // not at the end
      {"expected value at line 1 column 4x", false},
      {"expected value at line -1 column 4", false},
      {"expected value at line 1  column 4", false},
      {"expected value line 1 column 4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::fuzz::ends_with_position(c.text), c.matches) << c.text;
  }
}

// The reader quotes a string it cannot take in its error, so a long string makes a long error
// text: the check must not need stack in proportion to it (a matcher that recursed once per
// character overflowed on the longer one here, and under libFuzzer already on 3.9 KB).
TEST(PlanMetadataFuzzReplay, LongErrorTextsKeepTheProperty) {
  for (size_t length : {4000u, 64000u}) {
    const std::string input = R"({"maxDevices":")" + std::string(length, 'a') + "\"}";
    const auto read = common::device_quota::read_plan_metadata(input);
    ASSERT_FALSE(read);
    ASSERT_GT(read.error().size(), length);  // the string is quoted in full
    ASSERT_TRUE(velmora::fuzz::check_plan_metadata(input)) << length;
  }
}

}  // namespace
