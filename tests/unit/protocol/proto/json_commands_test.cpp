// The JSON form of the agent command messages: network exchanges, lambdas, reset, I2C.

#include <gtest/gtest.h>

#include "tests/unit/protocol/proto/json_test_util.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

using namespace velmora::agent::v2;
using namespace velmora::pb::json::testing;
namespace json = velmora::pb::json;

// The reader's message for a JSON value that a number field cannot take, such as null, a fraction
// or a number out of range. The cases append the position themselves.
const std::string kNoMatch = "data did not match any variant of untagged enum Content";

TEST(JsonCommands, WriterExamples) {
  // With no member of the choice set, nothing is written, not even a null.
  EXPECT_EQ(write(NetworkRequest{}), "{}");
  NetworkRequest req;
  // This reference points into req and is used again at the end of the test, where changing the
  // body changes what req writes. Choosing another member of message_type in between would leave
  // it dangling.
  auto& http = req.message_type.set_http();
  http.method = 2;
  http.url = "/a";
  EXPECT_EQ(write(req), R"({"http":{"method":"Get","url":"/a","headers":{},"body":""}})");
  NetworkResponse resp;
  auto& rh = resp.message_type.set_http();
  rh.status_code = 204;
  rh.headers = {{"k", "v"}};
  rh.body = "abc";
  EXPECT_EQ(write(resp), R"({"http":{"statusCode":204,"headers":{"k":"v"},"body":"YWJj"}})");
  RunLambdaRequest lambda;
  lambda.lambda_id = "l";
  EXPECT_EQ(write(lambda), R"({"lambdaId":"l","eventJson":""})");
  RunLambdaResponse lr;
  // An optional set to empty bytes is present and is written as "". The untouched stderr is left
  // out, while json has no presence and is written even when empty.
  lr.event_data = "";
  EXPECT_EQ(write(lr), R"({"json":"","eventData":""})");
  RedfishResetRequest reset;
  // Reset type 0 is a named value and is written although nobody set it. The optional oemJson
  // appears only once it has a value.
  EXPECT_EQ(write(reset), R"({"resetType":"RT_ForceOff"})");
  reset.reset_type = 8;
  reset.oem_json = "{}";
  EXPECT_EQ(write(reset), R"({"resetType":"RT_PowerCycle","oemJson":"{}"})");
  FindI2cBussesResponse busses;
  EXPECT_EQ(write(busses), R"({"adapters":[]})");
  busses.adapters.push_back({.nr = -1, .name = "x"});
  EXPECT_EQ(write(busses), R"({"adapters":[{"nr":-1,"name":"x","funcs":"","algo":""}]})");
  EXPECT_EQ(write(FindI2cComponentsRequest{}), R"({"bus":0})");
  FindI2cComponentsResponse comps;
  comps.addresses = {80, 81};
  EXPECT_EQ(write(comps), R"({"addresses":[80,81]})");
  // Bytes are written as padded standard base64. The eight one-bits of ff split into 111111 and
  // 110000, which are "/" and "w", and "==" fills up the group.
  http.body = "\xff";
  EXPECT_EQ(write(req), R"({"http":{"method":"Get","url":"/a","headers":{},"body":"/w=="}})");
}

TEST(JsonCommands, UndefinedEnumNumbersFailTheWrite) {
  // The method names cover 0 to 5, so 6 and -1 are the nearest numbers on either side without one.
  // The writer has no text for them and must fail instead of writing the number.
  for (int32_t n : {6, -1}) {
    NetworkRequest req;
    req.message_type.set_http().method = n;
    EXPECT_EQ(write(req), "error: Invalid variant " + std::to_string(n));
  }
  // The same check for the reset types, whose names cover 0 to 11.
  for (int32_t n : {12, -1}) {
    RedfishResetRequest r;
    r.reset_type = n;
    EXPECT_EQ(write(r), "error: Invalid variant " + std::to_string(n));
  }
}

TEST(JsonCommands, ReaderCases) {
  // The reader words its two kinds of enum error differently. An unknown name lists the variants
  // in backticks, while a wrong number or a wrong JSON type gets the bracketed list. Hence two
  // expectation strings for one enum.
  const std::string method_exp = R"(one of: ["Head", "Delete", "Get", "Options", "Post", "Put"])";
  const std::string method_names = "one of `Head`, `Delete`, `Get`, `Options`, `Post`, `Put`";
  // An enum is read from its exact name or from its number, but the string "2" is neither. A null
  // http leaves the choice unset, so a later one is accepted; once set, a second key fails even if
  // its value is null. That error is raised at the key: in {"http":{},"http":null} column 17 is
  // the closing quote of the second "http". Inside headers, by contrast, a repeated key is allowed
  // and the last value wins.
  const ReadCase network[] = {
      {"{}", "{}"},
      {R"({"http":null})", "{}"},
      {R"({"http":{}})", R"({"http":{"method":"Head","url":"","headers":{},"body":""}})"},
      {R"({"http":{},"http":null})", "error: duplicate field `http` at line 1 column 17"},
      {R"({"http":null,"http":{}})",
       R"({"http":{"method":"Head","url":"","headers":{},"body":""}})"},
      {R"({"http":{"method":"Get"}})",
       R"({"http":{"method":"Get","url":"","headers":{},"body":""}})"},
      {R"({"http":{"method":2}})", R"({"http":{"method":"Get","url":"","headers":{},"body":""}})"},
      {R"({"http":{"method":"get"}})",
       "error: unknown variant `get`, expected " + method_names + " at line 1 column 23"},
      {R"({"http":{"method":"GET"}})",
       "error: unknown variant `GET`, expected " + method_names + " at line 1 column 23"},
      {R"({"http":{"method":"2"}})",
       "error: unknown variant `2`, expected " + method_names + " at line 1 column 21"},
      {R"({"http":{"method":"Get "}})",
       "error: unknown variant `Get `, expected " + method_names + " at line 1 column 24"},
      {R"({"http":{"method":6}})",
       "error: invalid value: integer `6`, expected " + method_exp + " at line 1 column 19"},
      {R"({"http":{"method":-1}})",
       "error: invalid value: integer `-1`, expected " + method_exp + " at line 1 column 20"},
      {R"({"http":{"method":2.0}})", "error: invalid type: floating point `2.0`, expected " +
                                         method_exp + " at line 1 column 21"},
      {R"({"http":{"method":true}})",
       "error: invalid type: boolean `true`, expected " + method_exp + " at line 1 column 22"},
      {R"({"http":{"method":null}})",
       "error: invalid type: null, expected " + method_exp + " at line 1 column 22"},
      {R"({"http":{"headers":{"k":"1","k":"2"}}})",
       R"({"http":{"method":"Head","url":"","headers":{"k":"2"},"body":""}})"},
      {R"({"http":{"headers":{"k":1}}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"http":{"headers":{"k":null}}})",
       "error: invalid type: null, expected a string at line 1 column 28"},
      {R"({"http":{"body":[]}})",
       "error: invalid type: sequence, expected a base64 string at line 1 column 16"},
      {R"({"http":{"body":"/w="}})",
       R"({"http":{"method":"Head","url":"","headers":{},"body":"/w=="}})"},
      {R"({"http":{"body":"_w=="}})",
       R"({"http":{"method":"Head","url":"","headers":{},"body":"/w=="}})"},
      {R"({"http":{"url":"/a","url":"/b"}})", "error: duplicate field `url` at line 1 column 25"},
      {R"({"http":{"headers":{},"headers":{}}})",
       "error: duplicate field `headers` at line 1 column 31"},
      {R"({"http":{"body":"","body":""}})", "error: duplicate field `body` at line 1 column 25"},
      {R"({"http":{"method":"Get","method":"Get"}})",
       "error: duplicate field `method` at line 1 column 32"},
      {R"({"http":{"headers":null}})",
       "error: invalid type: null, expected a map at line 1 column 23"},
      {R"({"http":{"headers":[]}})",
       "error: invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"http":{"body":"/w"}})",
       R"({"http":{"method":"Head","url":"","headers":{},"body":"/w=="}})"},
      {R"({"http":{"body":"_w"}})",
       R"({"http":{"method":"Head","url":"","headers":{},"body":"/w=="}})"},
      {R"({"http":{"body":null}})",
       "error: invalid type: null, expected a base64 string at line 1 column 20"},
      {R"({"http":{"body":"*"}})", "error: Invalid byte 42, offset 0. at line 1 column 19"},
      {R"({"http":{"url":null}})",
       "error: invalid type: null, expected a string at line 1 column 19"},
      {R"({"http":[]})",
       "error: invalid type: sequence, expected struct velmora.agent.v2.NetworkRequest.Http at "
       "line 1 column 10"},
      {"[]",
       "error: invalid type: sequence, expected struct velmora.agent.v2.NetworkRequest at line 1 "
       "column 2"},
  };
  // Each result is either the message written back in its normal form or "error: " and the
  // reader's text. Body "_w" therefore comes back as "/w==": both base64 alphabets are read, with
  // or without padding, but only one form is written.
  for (const auto& c : network) EXPECT_EQ(rewrite<NetworkRequest>(c.text), c.result) << c.text;

  // An unsigned field takes a JSON number or a string of digits, under either spelling of its key.
  // How a bad value fails depends on its form: -1 as a number matches no variant, while the string
  // "4294967296", one above the 32-bit maximum, gets a range error.
  const ReadCase response[] = {
      {R"({"http":{"statusCode":200}})", R"({"http":{"statusCode":200,"headers":{},"body":""}})"},
      {R"({"http":{"status_code":"200"}})",
       R"({"http":{"statusCode":200,"headers":{},"body":""}})"},
      {R"({"http":{"statusCode":"+200"}})",
       R"({"http":{"statusCode":200,"headers":{},"body":""}})"},
      {R"({"http":{"statusCode":-1}})", "error: " + kNoMatch + " at line 1 column 24"},
      {R"({"http":{"statusCode":200.5}})", "error: " + kNoMatch + " at line 1 column 27"},
      {R"({"http":{"statusCode":null}})", "error: " + kNoMatch + " at line 1 column 26"},
      {R"({"http":{"statusCode":"4294967296"}})",
       "error: number too large to fit in target type at line 1 column 34"},
  };
  for (const auto& c : response) EXPECT_EQ(rewrite<NetworkResponse>(c.text), c.result) << c.text;

  // The names stand in the order of their numbers, from RT_ForceOff for 0 to RT_Suspend for 11, so
  // 12 is the first number refused.
  const std::string reset_exp =
      R"(one of: ["RT_ForceOff", "RT_ForceOn", "RT_ForceRestart", "RT_GracefulRestart", "RT_GracefulShutdown", "RT_Nmi", "RT_On", "RT_Pause", "RT_PowerCycle", "RT_PushPowerButton", "RT_Resume", "RT_Suspend"])";
  // Both spellings of a key mean the same field, so mixing them counts as a duplicate, and the
  // error gives the camel-case name whichever was written second. A null oemJson does not count as
  // set, so a value may follow it.
  const ReadCase reset[] = {
      {"{}", R"({"resetType":"RT_ForceOff"})"},
      {R"({"resetType":"RT_Suspend"})", R"({"resetType":"RT_Suspend"})"},
      {R"({"reset_type":11})", R"({"resetType":"RT_Suspend"})"},
      {R"({"resetType":12})",
       "error: invalid value: integer `12`, expected " + reset_exp + " at line 1 column 15"},
      {R"({"reset_type":"RT_Nmi","oem_json":"x"})", R"({"resetType":"RT_Nmi","oemJson":"x"})"},
      {R"({"resetType":1,"reset_type":1})",
       "error: duplicate field `resetType` at line 1 column 27"},
      {R"({"oemJson":null,"oem_json":"b"})", R"({"resetType":"RT_ForceOff","oemJson":"b"})"},
      {R"({"oemJson":"a","oem_json":"b"})", "error: duplicate field `oemJson` at line 1 column 25"},
      {R"({"resetType":-1})",
       "error: invalid value: integer `-1`, expected " + reset_exp + " at line 1 column 15"},
      {R"({"resetType":"x"})",
       "error: unknown variant `x`, expected one of `RT_ForceOff`, `RT_ForceOn`, "
       "`RT_ForceRestart`, `RT_GracefulRestart`, `RT_GracefulShutdown`, `RT_Nmi`, `RT_On`, "
       "`RT_Pause`, `RT_PowerCycle`, `RT_PushPowerButton`, `RT_Resume`, `RT_Suspend` at line 1 "
       "column 16"},
      {R"({"oemJson":""})", R"({"resetType":"RT_ForceOff","oemJson":""})"},
  };
  for (const auto& c : reset) EXPECT_EQ(rewrite<RedfishResetRequest>(c.text), c.result) << c.text;

  // For optional fields the order matters. Null and then a value is accepted, since null leaves
  // the field unset, but a value and then null is a duplicate. Null and "" also differ: the first
  // leaves eventData out of the output, the second writes it as an empty string. The plain json
  // field refuses null altogether.
  const ReadCase lambda[] = {
      {R"({"event_data":null,"eventData":"AA=="})", R"({"json":"","eventData":"AA=="})"},
      {R"({"eventData":"AA==","event_data":null})",
       "error: duplicate field `eventData` at line 1 column 32"},
      {R"({"eventData":null})", R"({"json":""})"},
      {R"({"eventData":""})", R"({"json":"","eventData":""})"},
      {R"({"json":"","json":""})", "error: duplicate field `json` at line 1 column 17"},
      {R"({"stderr":null,"stderr":"x"})", R"({"json":"","stderr":"x"})"},
      {R"({"stderr":"","stderr":""})", "error: duplicate field `stderr` at line 1 column 21"},
      {R"({"stderr":1})",
       "error: invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"eventData":1})",
       "error: invalid type: integer `1`, expected a base64 string at line 1 column 14"},
      {R"({"stderr":""})", R"({"json":"","stderr":""})"},
      {R"({"json":null})",
       "error: invalid type: null, expected a base64 string at line 1 column 12"},
  };
  for (const auto& c : lambda) EXPECT_EQ(rewrite<RunLambdaResponse>(c.text), c.result) << c.text;
  // The unknown key "3" is skipped, so field numbers are not accepted as names. "e30=" is base64
  // for {} and passes through both byte fields unchanged.
  EXPECT_EQ(rewrite<RunLambdaRequest>(R"({"3":"x","event_json":"e30=","event_data":"e30="})"),
            R"({"lambdaId":"","eventJson":"e30=","eventData":"e30="})");

  // The same key, null and presence rules for the request, where lambdaId is text and eventJson is
  // bytes. Their null errors differ accordingly: "a string" for one and "a base64 string" for the
  // other.
  const ReadCase run_lambda[] = {
      {R"({"eventData":""})", R"({"lambdaId":"","eventJson":"","eventData":""})"},
      {R"({"lambdaId":"a","lambda_id":"b"})",
       "error: duplicate field `lambdaId` at line 1 column 27"},
      {R"({"eventJson":"","event_json":""})",
       "error: duplicate field `eventJson` at line 1 column 28"},
      {R"({"lambdaId":null})", "error: invalid type: null, expected a string at line 1 column 16"},
      {R"({"eventJson":null})",
       "error: invalid type: null, expected a base64 string at line 1 column 17"},
  };
  for (const auto& c : run_lambda) EXPECT_EQ(rewrite<RunLambdaRequest>(c.text), c.result) << c.text;

  // The number rules of uint32 and int32 fields, JSON strings and JSON numbers.
  const ReadCase bus[] = {
      {R"({"bus":"+7"})", R"({"bus":7})"},
      {R"({"bus":"007"})", R"({"bus":7})"},
      {R"({"bus":4294967295})", R"({"bus":4294967295})"},
      {R"({"bus":"4294967295"})", R"({"bus":4294967295})"},
      {R"({"bus":"-0"})", "error: invalid digit found in string at line 1 column 11"},
      {R"({"bus":"7.0"})", "error: invalid digit found in string at line 1 column 12"},
      {R"({"bus":" 7"})", "error: invalid digit found in string at line 1 column 11"},
      {R"({"bus":"-7"})", "error: invalid digit found in string at line 1 column 11"},
      {R"({"bus":"+"})", "error: invalid digit found in string at line 1 column 10"},
      {R"({"bus":""})", "error: cannot parse integer from empty string at line 1 column 9"},
      {R"({"bus":7.0})", "error: " + kNoMatch + " at line 1 column 10"},
      {R"({"bus":-0})", "error: " + kNoMatch + " at line 1 column 9"},
      {R"({"bus":7e0})", "error: " + kNoMatch + " at line 1 column 10"},
      {R"({"bus":[1]})", "error: " + kNoMatch + " at line 1 column 10"},
      {R"({"bus":null})", "error: " + kNoMatch + " at line 1 column 11"},
      {R"({"bus":1,"bus":2})", "error: duplicate field `bus` at line 1 column 14"},
  };
  // In a string, a leading plus and leading zeros are allowed, so "+7" and "007" both give 7, but
  // a minus sign is refused even in "-0". As JSON numbers, 7.0, 7e0 and -0 are refused although
  // their value would fit, since only a plain unsigned integer matches.
  for (const auto& c : bus)
    EXPECT_EQ(rewrite<FindI2cComponentsRequest>(c.text), c.result) << c.text;
  // A signed field accepts -2147483648 to 2147483647. One step outside, a string says on which
  // side it failed, too small or too large, while a JSON number only fails to match. The columns
  // show where reading stopped: in {"nr":1,"nr":2} column 12 is the end of the second key.
  const ReadCase nr[] = {
      {R"({"nr":-5})", R"({"nr":-5,"name":"","funcs":"","algo":""})"},
      {R"({"nr":"+5"})", R"({"nr":5,"name":"","funcs":"","algo":""})"},
      {R"({"nr":-2147483648})", R"({"nr":-2147483648,"name":"","funcs":"","algo":""})"},
      {R"({"nr":"-2147483649"})",
       "error: number too small to fit in target type at line 1 column 19"},
      {R"({"nr":"2147483648"})",
       "error: number too large to fit in target type at line 1 column 18"},
      {R"({"nr":-2147483649})", "error: " + kNoMatch + " at line 1 column 17"},
      {R"({"nr":2147483648})", "error: " + kNoMatch + " at line 1 column 16"},
      {R"({"nr":1,"nr":2})", "error: duplicate field `nr` at line 1 column 12"},
      {R"({"algo":null})", "error: invalid type: null, expected a string at line 1 column 12"},
  };
  for (const auto& c : nr) EXPECT_EQ(rewrite<I2cAdapter>(c.text), c.result) << c.text;
  // Elements of a list follow the same number rules as a field of a single message: "-5" as a
  // string is read and written back as a number.
  EXPECT_EQ(rewrite<FindI2cBussesResponse>(R"({"adapters":[{"nr":"-5"}]})"),
            R"({"adapters":[{"nr":-5,"name":"","funcs":"","algo":""}]})");
  // A null element is refused instead of being skipped or read as a default message. An empty
  // object, in the next check, does give a message with all its defaults.
  EXPECT_EQ(
      rewrite<FindI2cBussesResponse>(R"({"adapters":[null]})"),
      "error: invalid type: null, expected struct velmora.agent.v2.I2cAdapter at line 1 column 17");
  EXPECT_EQ(rewrite<FindI2cBussesResponse>(R"({"adapters":[{}]})"),
            R"({"adapters":[{"nr":0,"name":"","funcs":"","algo":""}]})");
  // Numbers and digit strings may be mixed in one list, and all are written back as numbers.
  EXPECT_EQ(rewrite<FindI2cComponentsResponse>(R"({"addresses":[80,"81"]})"),
            R"({"addresses":[80,81]})");
  EXPECT_EQ(rewrite<FindI2cComponentsResponse>(R"({"addresses":[null]})"),
            "error: " + kNoMatch + " at line 1 column 18");
  // A repeated field does not treat null as an empty list, and the error is about the sequence,
  // unlike the null element above, which fails as a number.
  EXPECT_EQ(rewrite<FindI2cComponentsResponse>(R"({"addresses":null})"),
            "error: invalid type: null, expected a sequence at line 1 column 17");
  EXPECT_EQ(rewrite<FindI2cComponentsRequest>(R"({"bus":"7"})"), R"({"bus":7})");
}

TEST(JsonCommands, HeadersReadBackWhateverTheOrder) {
  NetworkResponse r;
  auto& h = r.message_type.set_http();
  // Appended rather than `"h" + std::to_string(i)`, which g++ 12 warns about wrongly
  // (-Wrestrict) at -O3.
  for (int i = 0; i < 20; ++i) {
    std::string name = "h", value = "v";
    name += std::to_string(i);
    value += std::to_string(i);
    h.headers[name] = value;
  }
  // The written order of the headers may differ from the order in which they were added, so the
  // messages are compared after reading back and the text is not.
  auto back = json::deserialize<NetworkResponse>(write(r));
  // Stops the test here on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
