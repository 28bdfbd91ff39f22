// heap_bytes(): what a decoded message holds on the heap, for every kind of member. Exactness
// is not the point; a message must never count far less than it holds (100,000 empty
// elements hold 100,000 elements), nor far more.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec_test.vpb.h"
#include "protocol/runtime/heap_bytes.h"
#include "tests/support/hex.h"

namespace velmora::codectest {
namespace {

using velmora::testing::unhex;

// A value-returning function cannot use ASSERT_TRUE, so a failed decode is recorded with
// EXPECT_TRUE and an empty M is returned. The calling case then goes on, and its lower bound will
// usually fail as well.
template <class M>
M decoded(const std::string& bytes) {
  auto m = M::decode(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? std::move(*m) : M{};
}

// `count` copies of one encoded field.
std::string repeated_field(std::string_view hex_field, size_t count) {
  std::string one = unhex(hex_field);
  std::string out;
  out.reserve(one.size() * count);
  for (size_t i = 0; i < count; ++i) out += one;
  return out;
}

TEST(HeapBytesTest, CountsWhatEachKindOfMemberHolds) {
  const std::string long_text(100, 'x');
  struct Case {
    const char* name;
    std::function<size_t()> heap_bytes;
    size_t at_least;  // what the message surely holds
    size_t at_most;
  };
  // Lower bounds count only what must be stored: a 100-character string needs 101 bytes with its
  // terminator, and "abc" fits inside std::string itself, so it counts 0. Upper bounds leave room
  // for rounding and for vectors that double as they grow. In the decoded cases, "4a00" is field 9
  // with length 0, one empty Leaf each time, and "f80101" is field 31 with value 1, three kept
  // bytes each time.
  const Case cases[] = {
      {"empty message", [] { return Empty{}.heap_bytes(); }, 0, 0},
      {"scalars, short text",
       [] {
         Scalars s;
         s.f_int64 = 7;
         s.f_string = "abc";
         return s.heap_bytes();
       },
       0, 0},
      {"long string and bytes",
       [&] {
         Scalars s;
         s.f_string = long_text;
         s.f_bytes = long_text;
         return s.heap_bytes();
       },
       2 * 101, 2 * 160},
      {"optional string",
       [&] {
         Optionals o;
         o.o_string = long_text;
         return o.heap_bytes();
       },
       101, 160},
      {"100,000 empty repeated messages, decoded",
       [] { return decoded<Repeateds>(repeated_field("4a00", 100000)).heap_bytes(); },
       100000 * sizeof(Leaf), 2 * 100000 * sizeof(Leaf) + 64},
      {"packed numbers",
       [] {
         // The four-byte and eight-byte elements give 4000 + 8000 = 12000 bytes, and the upper
         // bound adds just 128 to that.
         Repeateds r;
         r.r_int32.assign(1000, 5);
         r.r_double.assign(1000, 1.5);
         return r.heap_bytes();
       },
       1000 * (4 + 8), 1000 * (4 + 8) + 128},
      {"repeated long strings",
       [&] {
         Repeateds r;
         r.r_string.assign(1000, long_text);
         return r.heap_bytes();
       },
       1000 * (sizeof(std::string) + 101), 1000 * (sizeof(std::string) + 160) + 64},
      {"map of long keys and values",
       [&] {
         Outer o;
         // The number at the end makes the 1000 keys distinct, so each one adds an entry with two
         // string objects and two long texts. The wide upper bound leaves room for the map's own
         // nodes and table.
         for (int i = 0; i < 1000; ++i) o.labels[long_text + std::to_string(i)] = long_text;
         return o.heap_bytes();
       },
       1000 * (2 * sizeof(std::string) + 2 * 101), 1000 * (2 * sizeof(std::string) + 400) + 32768},
      {"nested message with repeated strings",
       [&] {
         Outer o;
         o.inner.emplace().tags.assign(100, long_text);
         // This text lies two messages below the outer one. Its 101 bytes are the last term of the
         // lower bound, so the count has to descend through both levels.
         o.inner->deepest.emplace().text = long_text;
         return o.heap_bytes();
       },
       100 * (sizeof(std::string) + 101) + 101, 100 * (sizeof(std::string) + 160) + 300},
      {"oneof member",
       [&] {
         Outer o;
         o.choice.set_choice_inner().tags.assign(100, long_text);
         return o.heap_bytes();
       },
       100 * (sizeof(std::string) + 101), 100 * (sizeof(std::string) + 160) + 64},
      {"boxed messages",
       [&] {
         TreeNode root;
         // The left child and the ten children are 11 nodes on the heap. The root is a local
         // object, so the lower bound leaves it out.
         root.left.emplace()->label = long_text;
         root.children.resize(10);
         return root.heap_bytes();
       },
       sizeof(TreeNode) + 101 + 10 * sizeof(TreeNode), 12 * (sizeof(TreeNode) + 32) + 300},
      {"kept unknown fields",
       [] { return decoded<KeptRecord>(repeated_field("f80101", 1000)).heap_bytes(); }, 3000,
       3000 * 2 + 64},
  };
  for (const Case& c : cases) {
    size_t n = c.heap_bytes();
    EXPECT_GE(n, c.at_least) << c.name;
    EXPECT_LE(n, c.at_most) << c.name;
  }
}

}  // namespace
}  // namespace velmora::codectest
