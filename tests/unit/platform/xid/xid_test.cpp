// Agent ids: the byte layout, the base32hex text, order by time and uniqueness across threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/xid/xid.h"

namespace velmora::xid {
namespace {

TEST(Xid, EncodesTwelveBytesAsTwentyBase32HexCharacters) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9},
       "9m4e2mr0ui3e8a215n4g"},
      {Bytes{}, "00000000000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "vvvvvvvvvvvvvvvvvvvg"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.bytes), c.text);
}

TEST(Xid, LaysOutTimeMachineProcessAndCounterBigEndian) {
  const Bytes id = make(0x01020304, {0xaa, 0xbb, 0xcc}, 0x0506, 0x12345678);
  const Bytes expected{0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0x05, 0x06, 0x34, 0x56, 0x78};
  EXPECT_EQ(id, expected);
}

TEST(Xid, Crc32IsTheIeeeChecksum) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(Xid, TextSortsByTime) {
  std::vector<std::string> ids;
  // Later seconds sort later whatever the counter: the counter sits in the last bytes.
  for (uint32_t s : {1000u, 1001u, 70000u, 0x7fffffffu, 0xfffffff0u}) {
    ids.push_back(encode(make(s, {9, 9, 9}, 7, 0xffffff - s % 5)));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(Xid, NewIdsCarryTheCurrentTimeAndTheAlphabet) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = new_id();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  // The first 6 characters carry the 30 high bits of the time.
  const std::string at_or_after = encode(make(static_cast<uint32_t>(before), {}, 0, 0));
  EXPECT_GE(id.substr(0, 6), at_or_after.substr(0, 6));
  // Characters 7 to 13 hold only machine and process bits: the same in every id of the
  // process.
  const std::string other = new_id();
  EXPECT_EQ(id.substr(7, 7), other.substr(7, 7));
}

TEST(Xid, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace velmora::xid
