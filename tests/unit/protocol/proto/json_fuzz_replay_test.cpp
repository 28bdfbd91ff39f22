// Runs the fuzz property of the JSON frame readers over the seed corpus and a fixed number
// of seeded mutations of it, so the sanitizers see the readers on malformed input in CI.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/json_frames_check.h"

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

// Byte-level changes plus JSON-shaped ones (tokens that stress nesting, escapes, numbers).
std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const kTokens[] = {
      "[",       "]",       "{",      "}",        ",",        ":",       "\"",          "\\",
      "\\u",     "null",    "true",   "-0",       "1e999",    "\"NaN\"", "\"\\ud800\"", "[[[[[[[[",
      "{\"a\":", "\"id\":", "0.5e-7", "\"/w==\"", "\"x\":{}", "\x01",    "\xc3\xa9",    "\xff"};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3:
        s.resize(pos);
        break;
      default:
        if (!s.empty()) {
          const size_t from = rng() % s.size();
          s.insert(pos, s.substr(from, 1 + rng() % 16));
        }
        break;
    }
  }
  return s;
}

TEST(JsonFuzzReplay, SeedCorpusHoldsTheProperty) {
  const auto seeds = corpus();
  ASSERT_FALSE(seeds.empty());
  for (const auto& s : seeds) EXPECT_TRUE(velmora::fuzz::check_json_frames(s)) << s;
}

TEST(JsonFuzzReplay, MutationsHoldTheProperty) {
  const auto seeds = corpus();
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = mutate(seeds[rng() % seeds.size()], rng);
    ASSERT_TRUE(velmora::fuzz::check_json_frames(input)) << input;
  }
}

}  // namespace
