// Replays the client connection's fuzz target over its seed corpus and deterministic
// mutations of it (byte flips, truncations, splices, other read sizes), under the sanitizers
// of the unit build: whatever a backend sends, no crash, no leak, and every caller is answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/grpc_client_fuzz.h"

namespace {

using velmora::grpc::fuzz::client_fuzz_stats;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  std::filesystem::path dir =
      std::filesystem::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / "grpc_client_fuzz";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void run(const std::string& input) {
  velmora::grpc::fuzz::run_client_fuzz_input(reinterpret_cast<const uint8_t*>(input.data()),
                                             input.size());
}

TEST(ClientFuzzReplayTest, SeedsAndMutations) {
  auto corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  for (const auto& seed : corpus) run(seed);
  // The seeds get as far as whole replies, streamed messages and decoded failure statuses.
  EXPECT_GE(client_fuzz_stats.unary_ok_with_message, 6u);
  EXPECT_GE(client_fuzz_stats.stream_messages, 5u);
  EXPECT_GE(client_fuzz_stats.stream_errors, 1u);
  EXPECT_GE(client_fuzz_stats.statuses_with_message, 5u);
  EXPECT_GE(client_fuzz_stats.statuses_with_details, 2u);
  std::mt19937 random(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string input = corpus[random() % corpus.size()];
    switch (random() % 5) {
      case 0:  // flip a few bytes of the server's part
        for (int k = 0; k < 3 && input.size() > 4; ++k)
          input[4 + random() % (input.size() - 4)] ^= 1 << (random() % 8);
        break;
      case 1:  // truncate
        input.resize(random() % (input.size() + 1));
        break;
      case 2:  // splice another seed's server part in
        input.insert(random() % (input.size() + 1), corpus[random() % corpus.size()].substr(4));
        break;
      case 3:  // other calls, cancellations and read sizes
        if (input.size() >= 4) input[random() % 4] = char(random());
        break;
      default:  // overwrite one byte with an extreme value
        if (!input.empty()) input[random() % input.size()] = (random() % 2) ? '\xff' : '\0';
    }
    run(input);
  }
}

}  // namespace
