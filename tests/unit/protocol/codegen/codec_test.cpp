// The generated codec on a schema that holds every field kind: presence, defaults, merging,
// packing, maps, oneofs, cycles, nesting limits and error context.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "codec_test.vpb.h"
#include "tests/support/hex.h"

namespace velmora::codectest {
namespace {

using velmora::testing::hex;
using velmora::testing::unhex;

template <class M>
std::string enc(const M& m) {
  std::string out;
  m.encode(out);
  EXPECT_EQ(out.size(), m.encoded_len());
  return hex(out);
}

template <class M>
M dec(std::string_view hex_bytes) {
  auto m = M::decode(unhex(hex_bytes));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? *m : M{};
}

template <class M>
std::string dec_error(std::string_view hex_bytes) {
  auto m = M::decode(unhex(hex_bytes));
  return m ? "decoded" : m.error().text();
}

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

TEST(CodecTest, DefaultsEncodeToNothing) {
  EXPECT_EQ(enc(Scalars{}), "");
  EXPECT_EQ(enc(Optionals{}), "");
  EXPECT_EQ(enc(Repeateds{}), "");
  EXPECT_EQ(enc(Outer{}), "");
  EXPECT_EQ(enc(Empty{}), "");
  EXPECT_EQ(dec<Outer>(""), Outer{});
  EXPECT_FALSE(Optionals{}.o_string.has_value());
}

TEST(CodecTest, ImplicitScalarsOnlyWhenNotDefault) {
  Scalars s;
  s.f_double = 1.5;
  s.f_float = 2.5f;
  s.f_int32 = -1;
  s.f_int64 = -2;
  s.f_uint32 = 300;
  s.f_uint64 = 1ull << 40;
  s.f_sint32 = -1;
  s.f_sint64 = -3;
  s.f_fixed32 = 7;
  s.f_fixed64 = 8;
  s.f_sfixed32 = -9;
  s.f_sfixed64 = -10;
  s.f_bool = true;
  s.f_string = "hi";
  s.f_bytes = std::string("\x00\xff", 2);
  s.f_enum = COLOR_BLUE;
  EXPECT_EQ(enc(s),
            "09000000000000f83f"      // double 1.5
            "1500002040"              // float 2.5
            "18ffffffffffffffffff01"  // int32 -1: ten bytes
            "20feffffffffffffffff01"  // int64 -2
            "28ac02"                  // uint32 300
            "30808080808020"          // uint64 2^40
            "3801"                    // sint32 -1
            "4005"                    // sint64 -3
            "4d07000000"              // fixed32
            "510800000000000000"      // fixed64
            "5df7ffffff"              // sfixed32 -9
            "61f6ffffffffffffff"      // sfixed64 -10
            "6801"                    // bool
            "72026869"                // string
            "7a0200ff"                // bytes
            "800102");                // enum in field 16: two key bytes
  EXPECT_EQ(dec<Scalars>(enc(s)), s);
}

TEST(CodecTest, DoubleZeroSignAndNaN) {
  Scalars s;
  s.f_double = -0.0;
  EXPECT_EQ(enc(s), "");
  s.f_double = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(enc(s).substr(0, 2), "09");
  EXPECT_TRUE(std::isnan(dec<Scalars>(enc(s)).f_double));
  s.f_double = 0;
  s.f_float = -0.0f;
  EXPECT_EQ(enc(s), "");
  Optionals o;
  o.o_double = -0.0;  // present: written even though it equals the default
  EXPECT_EQ(enc(o), "090000000000000080");
}

TEST(CodecTest, OptionalsWrittenWhenPresentEvenIfDefault) {
  Optionals o;
  o.o_string = "";
  o.o_int32 = 0;
  o.o_bool = false;
  o.o_enum = 0;
  EXPECT_EQ(enc(o),
            "1800"
            "6800"
            "7200"
            "800100");
  Optionals back = dec<Optionals>(enc(o));
  EXPECT_EQ(back, o);
  EXPECT_TRUE(back.o_string.has_value());
  EXPECT_FALSE(back.o_bytes.has_value());
}

TEST(CodecTest, LaterScalarOccurrenceReplaces) {
  Scalars s = dec<Scalars>("1801 1802 720161 720162");
  EXPECT_EQ(s.f_int32, 2);
  EXPECT_EQ(s.f_string, "b");
}

TEST(CodecTest, Int32KeepsLow32Bits) {
  // A uint64-sized varint read into int32 / uint32 / bool.
  Scalars s = dec<Scalars>("18ffffffff1f 28ffffffff1f 6880808080 10");
  EXPECT_EQ(s.f_int32, -1);
  EXPECT_EQ(s.f_uint32, 0xffffffffu);
  EXPECT_TRUE(s.f_bool);
}

TEST(CodecTest, RepeatedNumericsArePackedAndAcceptBothForms) {
  Repeateds r;
  r.r_int32 = {1, -1, 300};
  r.r_double = {0.5};
  r.r_bool = {true, false};
  r.r_enum = {2, 99};
  r.r_sint64 = {-1};
  r.r_fixed32 = {1, 2};
  EXPECT_EQ(enc(r),
            "0a0d01ffffffffffffffffff01ac02"
            "1208000000000000e03f"
            "1a020100"
            "22020263"
            "2a0101"
            "32080100000002000000");
  EXPECT_EQ(dec<Repeateds>(enc(r)), r);
  // Single values and packed runs mix, in order.
  Repeateds mixed = dec<Repeateds>("0801 0a020203 0804 5d00000000 5d0000803f");
  EXPECT_EQ(mixed.r_int32, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(mixed.r_float, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_TRUE(dec<Repeateds>("0a00").r_int32.empty());
}

TEST(CodecTest, RepeatedStringsAndMessagesKeepEmptyElements) {
  Repeateds r;
  r.r_string = {"", "a"};
  r.r_bytes = {""};
  r.r_leaf.resize(2);
  r.r_leaf[1].count = 1;
  EXPECT_EQ(enc(r),
            "3a00"
            "3a0161"
            "4200"
            "4a00"
            "4a021001");
  EXPECT_EQ(dec<Repeateds>(enc(r)), r);
}

TEST(CodecTest, NestedMessagesMerge) {
  // inner twice: the second occurrence merges into the first.
  Outer o = dec<Outer>("0a04 1a026161 0a06 1a027a7a 1001");
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->tags, (std::vector<std::string>{"aa", "zz"}));
  EXPECT_EQ(o.inner->number, 1);
  // A present message that encodes to nothing is its key and 0x00.
  Outer p;
  p.inner.emplace();
  EXPECT_EQ(enc(p), "0a00");
  EXPECT_TRUE(dec<Outer>("0a00").inner.has_value());
}

TEST(CodecTest, Maps) {
  Outer o;
  o.labels[""] = "";
  EXPECT_EQ(enc(o), "2200");
  o.labels.clear();
  o.labels["k"] = "";
  EXPECT_EQ(enc(o), "22030a016b");
  o.labels.clear();
  o.counts["a"] = -1;
  EXPECT_EQ(enc(o), "2a0e0a016110ffffffffffffffffff01");
  o.counts.clear();
  o.ratios["r"] = -0.0;  // the value equals the default and is left out
  EXPECT_EQ(enc(o), "3a030a0172");
  o.ratios.clear();
  o.inner_by_name["x"];  // a default message value is left out
  EXPECT_EQ(enc(o), "32030a0178");
  o.inner_by_name["x"].number = 5;
  EXPECT_EQ(enc(o), "32070a017812021005");

  // Decoding: the later entry wins; missing key and value are defaults; other fields in the
  // entry are skipped; the entry's wire type is not checked.
  Outer d = dec<Outer>("2206 0a016b 120131 2206 0a016b 120132 2203 120176 2205 1801 0a0161");
  EXPECT_EQ(d.labels.size(), 3u);
  EXPECT_EQ(d.labels["k"], "2");
  EXPECT_EQ(d.labels[""], "v");
  EXPECT_EQ(d.labels["a"], "");
  Outer v = dec<Outer>("2000");  // field 4 as a varint followed by 0x00: an empty entry
  EXPECT_EQ(v.labels.size(), 1u);
  EXPECT_EQ(v.labels.count(""), 1u);
  EXPECT_EQ(dec<Outer>("32 07 0a0178 12021005").inner_by_name["x"].number, 5);
}

TEST(CodecTest, MapErrors) {
  EXPECT_EQ(dec_error<Outer>("2203 0a01ff"),
            std::string(kPrefix) + "Outer.labels: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(
      dec_error<Outer>("2202 0801"),
      std::string(kPrefix) + "Outer.labels: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(dec_error<Outer>("3207 12050a030a01ff"),
            std::string(kPrefix) +
                "Deepest.text: Inner.deepest: Outer.inner_by_name: invalid string value: data is "
                "not UTF-8 encoded");
  EXPECT_EQ(dec_error<Outer>("2205 0a016b"),
            std::string(kPrefix) + "Outer.labels: buffer underflow");
}

TEST(CodecTest, OneofMembersOfTheSameType) {
  Outer o;
  o.choice.set_second_leaf().name = "b";
  EXPECT_EQ(o.choice.which(), outer::Choice::Case::kSecondLeaf);
  EXPECT_EQ(o.choice.first_leaf(), nullptr);
  ASSERT_NE(o.choice.second_leaf(), nullptr);
  EXPECT_EQ(enc(o), "52030a0162");
  Outer back = dec<Outer>(enc(o));
  EXPECT_EQ(back.choice.which(), outer::Choice::Case::kSecondLeaf);
  EXPECT_EQ(back, o);

  // Members are written even when empty.
  Outer e;
  e.choice.set_choice_text("");
  EXPECT_EQ(enc(e), "4200");
  e.choice.set_first_leaf();
  EXPECT_EQ(enc(e), "4a00");
  e.choice.set_choice_number(0);
  EXPECT_EQ(enc(e), "5800");

  // Among different members the last wins; the same member twice merges.
  Outer last = dec<Outer>("4a021001 52021002");
  EXPECT_EQ(last.choice.which(), outer::Choice::Case::kSecondLeaf);
  EXPECT_EQ(last.choice.second_leaf()->count, 2);
  Outer merged = dec<Outer>("62021003 6203 1a0161");
  ASSERT_NE(merged.choice.choice_inner(), nullptr);
  EXPECT_EQ(merged.choice.choice_inner()->number, 3);
  EXPECT_EQ(merged.choice.choice_inner()->tags, std::vector<std::string>{"a"});

  EXPECT_EQ(
      dec_error<Outer>("4800"),
      std::string(kPrefix) + "Outer.choice: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(dec_error<Outer>("4a02 0a05"),
            std::string(kPrefix) + "Leaf.name: Outer.choice: buffer underflow");
}

TEST(CodecTest, OneofIsWrittenAtItsLowestFieldNumber) {
  Outer o;
  o.type_ = "t";
  o.after_oneof = "a";
  o.choice.set_choice_number(1);
  o.mode = outer::MODE_ON;
  EXPECT_EQ(enc(o),
            "1001"
            "5801"
            "6a0174"
            "a2010161");
}

TEST(CodecTest, ContextNames) {
  // Upper camel case of the schema name; the nested type's own short name.
  EXPECT_EQ(dec_error<Holder>("0a04 1202 0880"),
            std::string(kPrefix) + "Vlan.id: DhcPv4.vlan: Holder.dhcp: invalid varint");
  EXPECT_EQ(dec_error<Outer>("6a01ff"),
            std::string(kPrefix) + "Outer.type: invalid string value: data is not UTF-8 encoded");
}

TEST(CodecTest, WireTypeErrors) {
  EXPECT_EQ(dec_error<Scalars>("7001"),
            std::string(kPrefix) +
                "Scalars.f_string: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(dec_error<Scalars>("0a00"),
            std::string(kPrefix) +
                "Scalars.f_double: invalid wire type: LengthDelimited (expected SixtyFourBit)");
  EXPECT_EQ(
      dec_error<Scalars>("1000"),
      std::string(kPrefix) + "Scalars.f_float: invalid wire type: Varint (expected ThirtyTwoBit)");
  EXPECT_EQ(dec_error<Scalars>("6a00"),
            std::string(kPrefix) +
                "Scalars.f_bool: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_EQ(
      dec_error<Scalars>("1c"),
      std::string(kPrefix) + "Scalars.f_int32: invalid wire type: EndGroup (expected Varint)");
  EXPECT_EQ(dec_error<Repeateds>("09 0000000000000000"),
            std::string(kPrefix) +
                "Repeateds.r_int32: invalid wire type: SixtyFourBit (expected Varint)");
  EXPECT_EQ(
      dec_error<Outer>("0801"),
      std::string(kPrefix) + "Outer.inner: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(CodecTest, LengthsCheckedAgainstWholeInputAndNestedEnd) {
  // A string longer than the whole input.
  EXPECT_EQ(dec_error<Scalars>("7205 6869"),
            std::string(kPrefix) + "Scalars.f_string: buffer underflow");
  // A nested message whose declared length exceeds the input: reported under its field.
  EXPECT_EQ(dec_error<Outer>("0a05 1001"), std::string(kPrefix) + "Outer.inner: buffer underflow");
  // A field that runs past its nested message but not past the input.
  EXPECT_EQ(dec_error<Outer>("0a02 1a03 616263"),
            std::string(kPrefix) + "Outer.inner: delimited length exceeded");
  // A packed run whose last value runs past the run.
  EXPECT_EQ(dec_error<Repeateds>("0a01 ff01"),
            std::string(kPrefix) + "Repeateds.r_int32: delimited length exceeded");
  EXPECT_EQ(dec_error<Repeateds>("1204 0000000000000000"),
            std::string(kPrefix) + "Repeateds.r_double: delimited length exceeded");
  EXPECT_EQ(dec_error<Repeateds>("1208 00000000"),
            std::string(kPrefix) + "Repeateds.r_double: buffer underflow");
  EXPECT_EQ(dec_error<Scalars>("09 000000"),
            std::string(kPrefix) + "Scalars.f_double: buffer underflow");
  EXPECT_EQ(dec_error<Scalars>("15 0000"),
            std::string(kPrefix) + "Scalars.f_float: buffer underflow");
}

TEST(CodecTest, KeyAndSkipErrorsAddNoEntryAtTheirLevel) {
  EXPECT_EQ(dec_error<Outer>("00"), std::string(kPrefix) + "invalid tag value: 0");
  EXPECT_EQ(dec_error<Outer>("07"), std::string(kPrefix) + "invalid wire type value: 7");
  EXPECT_EQ(dec_error<Outer>("f401"), std::string(kPrefix) + "unexpected end group tag");
  EXPECT_EQ(dec_error<Outer>("0a01 00"),
            std::string(kPrefix) + "Outer.inner: invalid tag value: 0");
  EXPECT_EQ(dec_error<Outer>("0a02 f807"), std::string(kPrefix) + "Outer.inner: invalid varint");
  EXPECT_EQ(dec_error<Outer>("0a03 fa0105"),
            std::string(kPrefix) + "Outer.inner: buffer underflow");
  EXPECT_EQ(dec_error<Outer>("ffffffffffffffffff7f"), std::string(kPrefix) + "invalid varint");
}

TEST(CodecTest, UnknownFieldsAreSkippedAndDropped) {
  Outer o =
      dec<Outer>("f80101 f9010000000000000000 fd0100000000 fa0100 fb01 0801 fc01 7200 0a021001");
  EXPECT_EQ(enc(o), "0a021001");
  EXPECT_EQ(dec<Empty>("0801 1200 1b 1c"), Empty{});
}

TEST(CodecTest, RecursionLimit) {
  // Build TreeNode.left chains by encoding, so lengths are right.
  auto chain = [](int depth) {
    TreeNode root;
    TreeNode* cur = &root;
    for (int i = 0; i < depth; ++i) cur = &*cur->left.emplace();
    return root.encode_to_string();
  };
  EXPECT_TRUE(TreeNode::decode(chain(100)).has_value());
  auto deep = TreeNode::decode(chain(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description, "recursion limit reached");
  EXPECT_EQ(deep.error().context.size(), 101u);
  EXPECT_EQ(deep.error().context.front(),
            (std::pair<std::string_view, std::string_view>{"TreeNode", "left"}));

  // 100 nested groups in an undefined field are skipped; 101 are too deep.
  std::string ok = std::string(100, '\x0b') + std::string(100, '\x0c');
  std::string too_deep = std::string(101, '\x0b') + std::string(101, '\x0c');
  EXPECT_TRUE(Empty::decode(ok).has_value());
  EXPECT_EQ(Empty::decode(too_deep).error().text(),
            std::string(kPrefix) + "recursion limit reached");

  // A map entry and its message value each spend one level.
  Forest f;
  f.trees["a"]->label = "x";
  EXPECT_EQ(Forest::decode(f.encode_to_string()).value(), f);
}

TEST(CodecTest, CyclesAreBoxedAndCopyDeeply) {
  TreeNode a;
  a.label = "root";
  a.left.emplace()->label = "l";
  a.children.emplace_back().label = "c";
  a.forest.emplace().trees["t"]->label = "tt";
  a.forest->pick.set_single().label = "s";
  TreeNode b = a;
  b.left.value()->label = "changed";
  EXPECT_EQ(a.left.value()->label, "l");
  EXPECT_NE(a, b);
  TreeNode back = TreeNode::decode(a.encode_to_string()).value();
  EXPECT_EQ(back, a);
}

TEST(CodecTest, ClearAndEncodeAppends) {
  Outer o;
  o.mode = outer::MODE_ON;
  o.labels["a"] = "b";
  std::string out = "xy";
  o.encode(out);
  EXPECT_EQ(out.substr(0, 2), "xy");
  EXPECT_EQ(out.size(), 2 + o.encoded_len());
  o.clear();
  EXPECT_EQ(o, Outer{});
}

TEST(CodecTest, LargeNestedLengthsUseMultiByteVarints) {
  Outer o;
  auto& inner = o.inners.emplace_back();
  inner.tags.assign(100, std::string(200, 'x'));
  inner.deepest.emplace().text = std::string(20000, 'y');
  std::string bytes = o.encode_to_string();
  EXPECT_EQ(bytes.size(), o.encoded_len());
  EXPECT_EQ(Outer::decode(bytes).value(), o);
}

// Measuring or encoding a message of many nested ones grows the loop's size cache to a length
// per nested message; the cache does not keep that once the message is done, and the next
// message still encodes right.
TEST(CodecTest, SizeCacheIsGivenBackAfterALargeMessage) {
  Outer large;
  large.inners.resize(100000);
  for (auto& inner : large.inners) inner.deepest.emplace().text = "t";
  Outer small;
  small.inners.emplace_back().number = 7;
  struct Case {
    const char* name;
    std::function<void()> use;
  };
  const Case cases[] = {
      {"measured", [&] { EXPECT_GT(large.encoded_len(), 100000u); }},
      {"encoded", [&] { EXPECT_GT(large.encode_to_string().size(), 100000u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();
    EXPECT_LE(::velmora::pb::scratch_size_cache().capacity() * sizeof(size_t),
              ::velmora::pb::kKeptSizeCacheBytes);
    EXPECT_EQ(Outer::decode(small.encode_to_string()).value(), small);
  }
}

}  // namespace
}  // namespace velmora::codectest
