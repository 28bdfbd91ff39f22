// Runs the fuzz property of the plan metadata reader over the seed corpus and seeded
// mutations of it, so the sanitizers see the reader on malformed input in CI.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/plan_metadata_check.h"

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(PLAN_METADATA_FUZZ_CORPUS)) {
    // Binary mode keeps the seed's bytes unchanged, line endings included.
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
    // May equal the size, meaning the end: for "{}" it is 0, 1 or 2. At the end an insert appends
    // and a resize changes nothing, while overwriting and erasing need a byte there and are
    // skipped.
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
  // Without this, an empty corpus directory would pass with nothing checked.
  ASSERT_FALSE(seeds.empty());
  // The fixed seed repeats the same number sequence on each run. One generator serves all seeds in
  // directory order, which is unspecified, so another order or a new file changes the mutations;
  // the input printed on failure is what reproduces a case.
  std::mt19937 rng(20261217);
  for (const auto& seed : seeds) {
    ASSERT_TRUE(velmora::fuzz::check_plan_metadata(seed)) << seed;
    for (int i = 0; i < 2000; ++i) {
      const std::string input = mutate(seed, rng);
      ASSERT_TRUE(velmora::fuzz::check_plan_metadata(input)) << input;
    }
  }
}

}  // namespace
