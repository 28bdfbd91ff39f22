// Reflection requests as the service decodes them (generated codec): error texts with their
// context, oneof and unknown-field handling, and the encoding that the response echoes.

#include <gtest/gtest.h>

#include <string>

#include "protocol/reflection/reflection.h"

namespace velmora::reflection {
namespace {

using Request = v1::ServerReflectionRequest;
using namespace std::string_literals;

// `bytes` is a std::string built from `s` literals, so zero bytes inside the input count. A plain
// C string would stop at the first one, and the one-byte TagZero input would shrink to an empty
// request, which decodes without error.
struct BadRequest {
  const char* name;
  std::string bytes;
  const char* text;
};

class RequestDecodeErrors : public testing::TestWithParam<BadRequest> {};

// Compares the whole text, so the wording, the field context and its order are all fixed by the
// table. The ASSERT ends the test when decoding succeeds, before error() is asked of a result that
// holds a value.
TEST_P(RequestDecodeErrors, NameTheFailureAndItsFields) {
  auto decoded = Request::decode(GetParam().bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), GetParam().text);
}

// A key byte is field number * 8 + wire type: 0x13 is 2 * 8 + 3 (start) and 0x14 is 2 * 8 + 4
// (end), so groups(2) is 13 13 14 14. The bad cases use depth 101 and the good cases depth 100,
// which pins the limit from both sides.
std::string groups(int depth) {
  // Unknown field 2 as nested groups: StartGroup keys, then the matching EndGroup keys.
  return std::string(depth, '\x13') + std::string(depth, '\x14');
}

// A failure in a known field's value names that field; a bad key, or an unknown field cut short at
// the top level, names none. Inside ExtensionRequest, key 0x18 is unknown field 3, so the error
// names just the enclosing member. KeyAboveUint32 sets one bit after five groups of seven, giving
// 2^35 = 34359738368. A tenth varint byte has room for bit 63 alone, so 0x02 there is too large.
// Literals are split where the next character is a hex digit: "\x05ab" would be read as a single
// escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDecodeErrors,
    testing::Values(
        BadRequest{"HostNotUtf8", "\x0a\x02\xc3\x28"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.host: invalid "
                   "string value: data is not UTF-8 encoded"},
        BadRequest{"SymbolNotUtf8", "\x22\x03\xed\xa0\x80"s,  // an encoded surrogate
                   "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
                   "invalid string value: data is not UTF-8 encoded"},
        BadRequest{"ListServicesAsVarint", "\x38\x01"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
                   "invalid wire type: Varint (expected LengthDelimited)"},
        BadRequest{"HostAsFixed32", "\x0d\x00\x00\x00\x00"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.host: invalid "
                   "wire type: ThirtyTwoBit (expected LengthDelimited)"},
        BadRequest{"HostLongerThanInput",
                   "\x0a\x05"
                   "ab"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.host: buffer "
                   "underflow"},
        BadRequest{"ExtensionNumberCutShort", "\x2a\x02\x10\x80"s,
                   "failed to decode Protobuf message: ExtensionRequest.extension_number: "
                   "ServerReflectionRequest.message_request: invalid varint"},
        BadRequest{"ExtensionRequestOverrunsItsLength", "\x2a\x01\x10\x01"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
                   "delimited length exceeded"},
        BadRequest{"ExtensionRequestLongerThanInput", "\x2a\x05\x10"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
                   "buffer underflow"},
        BadRequest{"TagZero", "\x00"s, "failed to decode Protobuf message: invalid tag value: 0"},
        BadRequest{"WireTypeSeven", "\x07"s,
                   "failed to decode Protobuf message: invalid wire type value: 7"},
        BadRequest{"KeyAboveUint32", "\x80\x80\x80\x80\x80\x01"s,
                   "failed to decode Protobuf message: invalid key value: 34359738368"},
        BadRequest{"ElevenByteVarint", std::string(10, '\x80') + "\x01"s,
                   "failed to decode Protobuf message: invalid varint"},
        BadRequest{"TenthVarintByteTooLarge", std::string(9, '\xff') + "\x02"s,
                   "failed to decode Protobuf message: invalid varint"},
        BadRequest{"LoneEndGroup", "\x14"s,
                   "failed to decode Protobuf message: unexpected end group tag"},
        BadRequest{"EndGroupOfAnotherField", "\x13\x1c"s,
                   "failed to decode Protobuf message: unexpected end group tag"},
        BadRequest{"SkippedFixed64CutShort", "\x11\x00\x00"s,
                   "failed to decode Protobuf message: buffer underflow"},
        BadRequest{"GroupsTooDeep", groups(101),
                   "failed to decode Protobuf message: recursion limit reached"},
        BadRequest{"UnknownFieldInsideExtensionCutShort", "\x2a\x02\x18\x80"s,
                   "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
                   "invalid varint"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestDecode, ContextOfANestedFieldStandsBeforeItsEnclosingField) {
  // 0x2a is field 5 with a length (5 * 8 + 2) and holds two bytes. In them 0x12 is field 2, again
  // with wire type 2, where extension_number needs a varint.
  auto decoded = Request::decode("\x2a\x02\x12\x00"s);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(),
            "failed to decode Protobuf message: ExtensionRequest.extension_number: "
            "ServerReflectionRequest.message_request: invalid wire type: LengthDelimited "
            "(expected Varint)");
}

struct GoodRequest {
  const char* name;
  std::string bytes;
  Request expected;
};

// A request with `host` and the oneof member at `index` (1-based, declaration order).
template <size_t index, class T>
Request make(std::string host, T member) {
  Request r;
  r.host = std::move(host);
  // The member is picked by position because file, symbol, numbers and list are all built from a
  // std::string, so the type could not tell them apart.
  r.message_request.value.emplace<index>(std::move(member));
  return r;
}
// These are positions in the oneof, not wire field numbers. The keys in the tables show the
// numbers to be two higher: kFile = 1 is written with key 0x1a (field 3), kList = 5 with 0x3a
// (field 7).
constexpr size_t kFile = 1, kSymbol = 2, kExtension = 3, kNumbers = 4, kList = 5;

class RequestDecode : public testing::TestWithParam<GoodRequest> {};

TEST_P(RequestDecode, Reads) {
  auto decoded = Request::decode(GetParam().bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, GetParam().expected);
}

// A repeated ExtensionRequest merges into the one already held ("T" from the first, 5 from the
// second), but once another member has come between, it starts from defaults and the earlier 5 is
// gone. A negative number is sign-extended to 64 bits and takes ten varint bytes, hence length
// 0x0b = 1 key + 10. UnknownFieldsSkipped puts a varint, fixed64, fixed32, length-delimited field
// and group ahead of the list member, so a wrong skip length would lose it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDecode,
    testing::Values(GoodRequest{"Empty", "", Request{}},
                    GoodRequest{"EmptyListServicesIsStillAKind", "\x3a\x00"s,
                                make<kList>("", std::string())},
                    GoodRequest{"LastMemberWins",
                                "\x3a\x01*\x1a\x01"
                                "a\x0a\x01h"s,
                                make<kFile>("h", std::string("a"))},
                    GoodRequest{"SameStringMemberTwiceKeepsTheLater", "\x22\x01x\x22\x01y"s,
                                make<kSymbol>("", std::string("y"))},
                    GoodRequest{"ExtensionRequestsMerge", "\x2a\x03\x0a\x01T\x2a\x02\x10\x05"s,
                                make<kExtension>("", v1::ExtensionRequest{"T", 5})},
                    GoodRequest{"ExtensionAfterOtherMemberStartsFresh",
                                "\x2a\x02\x10\x05\x3a\x00\x2a\x03\x0a\x01T"s,
                                make<kExtension>("", v1::ExtensionRequest{"T", 0})},
                    GoodRequest{"NegativeExtensionNumber",
                                "\x2a\x0b\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,
                                make<kExtension>("", v1::ExtensionRequest{"", -1})},
                    GoodRequest{"UnknownFieldsSkipped",
                                "\x10\x05\x11\x01\x02\x03\x04\x05\x06\x07\x08\x15\x01\x02\x03\x04"
                                "\x42\x01z\x4b\x08\x01\x4c\x3a\x00"s,
                                make<kList>("", std::string())},
                    GoodRequest{"HundredNestedGroupsSkipped", groups(100) + "\x3a\x00"s,
                                make<kList>("", std::string())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestEncode, WritesSetMembersAndLeavesDefaultsOut) {
  struct Case {
    Request request;
    std::string bytes;
  };
  // A chosen oneof member is written even when its value is empty, as in 3a 00, while an empty
  // host is left out. In the last case the length 0x0e is 14: three bytes for "T", one key byte
  // and ten bytes for -1.
  const Case cases[] = {
      {Request{}, ""},
      {make<kList>("", std::string()), "\x3a\x00"s},
      {make<kFile>("h", std::string("f")),
       "\x0a\x01h\x1a\x01"
       "f"s},
      {make<kNumbers>("", std::string("T")), "\x32\x01T"s},
      {make<kExtension>("", v1::ExtensionRequest{}), "\x2a\x00"s},
      {make<kExtension>("", v1::ExtensionRequest{"T", -1}),
       "\x2a\x0e\x0a\x01T\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const auto& c : cases) {
    const std::string out = c.request.encode_to_string();
    EXPECT_EQ(out, c.bytes);
    // encoded_len() must agree with what encoding really writes, so it is checked against the
    // expected bytes and not just against `out`.
    EXPECT_EQ(c.request.encoded_len(), c.bytes.size());
    auto back = Request::decode(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.request);
  }
}

TEST(ResponseEncode, RoundTripsEveryKind) {
  v1::ServerReflectionResponse base;
  base.valid_host = "h";
  base.original_request = make<kSymbol>("h", std::string("a.B"));
  // Six copies share the host and the echoed request. Index 0 gets no message_response below, so
  // the unset oneof is round-tripped too.
  std::vector<v1::ServerReflectionResponse> responses(6, base);
  // One response with two descriptors, the second empty: it has to come back as an entry of its
  // own.
  responses[1].message_response.set_file_descriptor_response(
      {{"\x0a\x03"
        "a.p"s,
        ""}});
  responses[2].message_response.set_all_extension_numbers_response();
  // The same member as the call above, now filled. The numbers cover a small value, a negative one
  // and one that needs more than seven bits.
  responses[3].message_response.set_all_extension_numbers_response({"a.B", {1, -1, 300}});
  responses[4].message_response.set_list_services_response({{{"a.S"}, {""}}});
  responses[5].message_response.set_error_response({5, "gone"});
  for (const auto& response : responses) {
    const std::string bytes = response.encode_to_string();
    EXPECT_EQ(bytes.size(), response.encoded_len());
    auto back = v1::ServerReflectionResponse::decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, response);
  }
}

TEST(ResponseEncode, EmptyMembersAreStillWritten) {
  v1::ServerReflectionResponse response;
  response.message_response.set_all_extension_numbers_response();
  EXPECT_EQ(response.encode_to_string(), "\x2a\x00"s);
  // Setting a second member replaces the first, so the 2a 00 from before must not show up again.
  // The empty descriptor is still written as 0a 00, which makes the enclosing length 2.
  response.message_response.set_file_descriptor_response({{""}});
  EXPECT_EQ(response.encode_to_string(), "\x22\x02\x0a\x00"s);
}

}  // namespace
}  // namespace velmora::reflection
