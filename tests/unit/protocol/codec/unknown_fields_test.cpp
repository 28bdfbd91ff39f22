// Messages generated with keep_unknown: the fields the schema does not define survive a
// decode and encode, at every level of the kept record, while every other message drops them.

#include <gtest/gtest.h>

#include <string>

#include "codec_test.vpb.h"
#include "test_util.h"

namespace velmora::codectest {
namespace {

using velmora::pb::testing::hex;
using velmora::pb::testing::unhex;

struct KeptCase {
  const char* name;
  const char* input;    // hex
  const char* unknown;  // hex of the kept bytes, in input order
  const char* output;   // hex of the re-encoding
};

// Undefined fields of every wire type, before, between and after the defined ones.
const KeptCase kKeptCases[] = {
    {"none", "0a0161", "", "0a0161"},
    {"varint after", "0a0161 f80101", "f80101", "0a0161f80101"},
    {"every wire type",
     "f801ffffffffffffffffff01 0a0161 f9010102030405060708 fa0103616263 fd0101020304",
     "f801ffffffffffffffffff01 f9010102030405060708 fa0103616263 fd0101020304",
     "0a0161 f801ffffffffffffffffff01 f9010102030405060708 fa0103616263 fd0101020304"},
    {"a group with a nested group", "0a0161 fb01 0801 1b 1c fc01", "fb01 0801 1b 1c fc01",
     "0a0161 fb010801 1b1c fc01"},
    {"defined fields out of order", "3a0101 f80107 0a0161", "f80107", "0a0161 3a0101 f80107"},
    {"a repeated field split by an undefined one", "3801 f80101 3802", "f80101", "3a020102 f80101"},
    {"only undefined", "c03e01 c03e02", "c03e01c03e02", "c03e01c03e02"},
};

TEST(UnknownFieldsTest, KeptRecordKeepsItsUndefinedFields) {
  for (const KeptCase& c : kKeptCases) {
    SCOPED_TRACE(c.name);
    auto record = KeptRecord::decode(unhex(c.input));
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(hex(record->unknown_fields), hex(unhex(c.unknown)));
    std::string out = record->encode_to_string();
    EXPECT_EQ(out.size(), record->encoded_len());
    EXPECT_EQ(hex(out), hex(unhex(c.output)));
    // The re-encoding is canonical: one more round trip changes nothing.
    EXPECT_EQ(hex(KeptRecord::decode(out)->encode_to_string()), hex(out));
  }
}

TEST(UnknownFieldsTest, NestedRecordsKeepTheirsAndTheHolderDropsItsOwn) {
  KeptPart part;
  part.text = "p";
  std::string part_bytes = part.encode_to_string() + unhex("f80101");
  std::string part_field = [&] {
    std::string out;
    out.push_back(static_cast<char>(part_bytes.size()));
    return out + part_bytes;
  }();
  // part (2), parts (3), part_by_name {"k": part} (4), the oneof's other (6), then the
  // record's own undefined field.
  std::string entry = unhex("0a016b") + unhex("12") + part_field;
  std::string record = unhex("12") + part_field + unhex("1a") + part_field + unhex("22") +
                       std::string(1, static_cast<char>(entry.size())) + entry + unhex("32") +
                       part_field + unhex("f0ff0301");
  std::string leaf = unhex("0a016c f80102");  // Leaf is not kept
  std::string holder = unhex("0a") + std::string(1, static_cast<char>(record.size())) + record +
                       unhex("12") + std::string(1, static_cast<char>(leaf.size())) + leaf +
                       unhex("f80103");

  auto decoded = KeptHolder::decode(holder);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  const KeptRecord& r = *decoded->record;
  EXPECT_EQ(hex(r.unknown_fields), "f0ff0301");
  EXPECT_EQ(hex(r.part->unknown_fields), "f80101");
  EXPECT_EQ(hex(r.parts.at(0).unknown_fields), "f80101");
  EXPECT_EQ(hex(r.part_by_name.at("k").unknown_fields), "f80101");
  EXPECT_EQ(hex(r.pick.other()->unknown_fields), "f80101");

  std::string want_leaf = unhex("0a016c");
  std::string want = unhex("0a") + std::string(1, static_cast<char>(record.size())) + record +
                     unhex("12") + std::string(1, static_cast<char>(want_leaf.size())) + want_leaf;
  EXPECT_EQ(hex(decoded->encode_to_string()), hex(want));
}

TEST(UnknownFieldsTest, MergeAppendsClearEmptiesEqualityCompares) {
  KeptRecord a = KeptRecord::decode(unhex("f80101")).value();
  KeptRecord b = KeptRecord::decode(unhex("f80102")).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a, KeptRecord::decode(unhex("f80101")).value());

  const std::string more = unhex("f80102");
  velmora::pb::Reader reader(more);
  ASSERT_TRUE(a.vpb_merge(reader, reader.end, velmora::pb::kRecursionLimit));
  EXPECT_EQ(hex(a.unknown_fields), "f80101f80102");
  a.clear();
  EXPECT_EQ(a, KeptRecord{});
  EXPECT_EQ(a.encoded_len(), 0u);
}

TEST(UnknownFieldsTest, MalformedUndefinedFieldsStillFail) {
  constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
  EXPECT_EQ(KeptRecord::decode(unhex("fa0105 6162")).error().text(),
            std::string(kPrefix) + "buffer underflow");
  EXPECT_FALSE(KeptRecord::decode(unhex("fb01 0801")).has_value());  // an unclosed group
  EXPECT_FALSE(KeptRecord::decode(unhex("f901 0102")).has_value());
}

}  // namespace
}  // namespace velmora::codectest
