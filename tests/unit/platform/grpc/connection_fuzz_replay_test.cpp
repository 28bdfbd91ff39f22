// Replays the server connection's fuzz target over its seed corpus and deterministic
// mutations of it (byte flips, truncations, splices), under the sanitizers of the unit
// build: raw HTTP/2 from a hostile client must never crash or leak.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/grpc_connection_fuzz.cpp"

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  std::filesystem::path dir =
      std::filesystem::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / "grpc_connection_fuzz";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(ConnectionFuzzReplayTest, SeedsAndMutations) {
  auto corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  for (const auto& seed : corpus) run(seed);
  EXPECT_GE(served_calls, 4u);
  std::mt19937 random(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string input = corpus[random() % corpus.size()];
    switch (random() % 4) {
      case 0:  // flip a few bytes
        for (int k = 0; k < 3 && !input.empty(); ++k)
          input[random() % input.size()] ^= 1 << (random() % 8);
        break;
      case 1:  // truncate
        input.resize(random() % (input.size() + 1));
        break;
      case 2:  // splice another seed in
        input.insert(random() % (input.size() + 1), corpus[random() % corpus.size()]);
        break;
      default:  // overwrite one byte with an extreme value
        if (!input.empty()) input[random() % input.size()] = (random() % 2) ? '\xff' : '\0';
    }
    run(input);
  }
}

}  // namespace
