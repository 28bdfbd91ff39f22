// The JSON form of the tunnel frames, google.rpc.Status, google.protobuf.Any and the small
// control messages.

#include <gtest/gtest.h>

#include <limits>

#include "tests/unit/protocol/proto/json_test_util.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

using namespace velmora::agent::v2;
using namespace velmora::pb::json::testing;
namespace json = velmora::pb::json;

// Gives a frame with only its id set. The tests add the reply id and choose the message
// themselves, so a frame straight from here writes nothing but "id".
TunnelAgentToServer agent_frame(uint64_t id) {
  TunnelAgentToServer f;
  f.id = id;
  return f;
}

TunnelServerToAgent server_frame(uint64_t id) {
  TunnelServerToAgent f;
  f.id = id;
  return f;
}

TEST(JsonFrames, WriterExamples) {
  auto a = server_frame(5);
  // The chosen message has no fields, yet it is written as {} so that the reader can tell which
  // member was set.
  a.message_type.set_noop_request();
  EXPECT_EQ(write(a), R"({"id":"5","noopRequest":{}})");

  auto b = server_frame(6);
  // The reply id stands between the id and the message. Both ids are 64 bits wide and are written
  // as strings, because many JSON readers hold numbers as doubles and lose digits above 2^53.
  b.response_to_id = 3;
  b.message_type.set_noop_response();
  EXPECT_EQ(write(b), R"({"id":"6","responseToId":"3","noopResponse":{}})");

  auto c = agent_frame(9);
  c.response_to_id = 6;
  auto& status = c.message_type.set_error();
  status.code = 5;
  status.message = "x";
  EXPECT_EQ(write(c),
            R"({"id":"9","responseToId":"6","error":{"code":5,"message":"x","details":[]}})");

  // An id of 0 is written, as the field has no presence.
  EXPECT_EQ(write(agent_frame(0)), R"({"id":"0"})");

  auto d = agent_frame(std::numeric_limits<uint64_t>::max());
  // The reply id is optional, so a 0 that was set explicitly must appear as "0". Had it been left
  // unset, the key would be missing. The id is the largest 64-bit value and shows that no digit is
  // lost.
  d.response_to_id = 0;
  d.message_type.set_set_agent_id_request();
  EXPECT_EQ(
      write(d),
      R"({"id":"18446744073709551615","responseToId":"0","setAgentIdRequest":{"agentId":""}})");

  auto e = server_frame(1);
  // The quote inside the id must be escaped in the output, or it would end the JSON string early.
  e.message_type.set_config_changed_event().config_id = "c\"1";
  EXPECT_EQ(write(e), R"({"id":"1","configChangedEvent":{"configId":"c\"1"}})");

  auto f = server_frame(2);
  f.message_type.set_collect_metrics_request();
  EXPECT_EQ(write(f), R"({"id":"2","collectMetricsRequest":{}})");
}

TEST(JsonFrames, StatusAndAny) {
  google::rpc::Status s;
  // Status writes its three fields even at their defaults, whereas Any, just below, leaves out
  // each field that is empty.
  EXPECT_EQ(write(s), R"({"code":0,"message":"","details":[]})");
  google::protobuf::Any any;
  EXPECT_EQ(write(any), "{}");
  any.value = "\xff";
  EXPECT_EQ(write(any), R"({"value":"/w=="})");
  any.type_url = "type.googleapis.com/x.Y";
  EXPECT_EQ(write(any), R"({"typeUrl":"type.googleapis.com/x.Y","value":"/w=="})");
  // Emptying the value takes the key out of the output again: for this type an empty value and an
  // unset one look the same.
  any.value.clear();
  EXPECT_EQ(write(any), R"({"typeUrl":"type.googleapis.com/x.Y"})");
  s.code = -3;
  s.message = "m";
  s.details.push_back(any);
  // An element with nothing set still takes its place in the list as {}, so the number of details
  // is kept.
  s.details.emplace_back();
  EXPECT_EQ(write(s),
            R"({"code":-3,"message":"m","details":[{"typeUrl":"type.googleapis.com/x.Y"},{}]})");
  // The small control message with an empty id: one member, 14 characters.
  EXPECT_EQ(write(SetAgentIdRequest{}), R"({"agentId":""})");
  EXPECT_EQ(write(SetAgentIdRequest{}).size(), 14u);
}

TEST(JsonFrames, ReaderAcceptsAndRefuses) {
  // An id may be a JSON number or a digit string up to 18446744073709551615. One more fails either
  // way, as a range error for the string and as no match for the number. The messages share one
  // choice, so a second non-null member is a duplicate even under another name: noopRequest
  // followed by noopResponse fails and names the latter. A null member leaves the choice free.
  // Unknown keys are skipped in the frame and in noopRequest, but Any refuses them and lists the
  // keys it knows.
  const ReadCase agent_cases[] = {
      {"{}", R"({"id":"0"})"},
      {R"({"id":1})", R"({"id":"1"})"},
      {R"({"id":"007"})", R"({"id":"7"})"},
      {R"({"id":"+7"})", R"({"id":"7"})"},
      {R"({"id":18446744073709551615})", R"({"id":"18446744073709551615"})"},
      {R"({"id":"18446744073709551615"})", R"({"id":"18446744073709551615"})"},
      {R"({"id":null})",
       "error: data did not match any variant of untagged enum Content at line 1 column 10"},
      {R"({"id":"18446744073709551616"})",
       "error: number too large to fit in target type at line 1 column 28"},
      {R"({"id":18446744073709551616})",
       "error: data did not match any variant of untagged enum Content at line 1 column 26"},
      {R"({"id":"-1"})", "error: invalid digit found in string at line 1 column 10"},
      {R"({"id":-0})",
       "error: data did not match any variant of untagged enum Content at line 1 column 8"},
      {R"({"id":7e0})",
       "error: data did not match any variant of untagged enum Content at line 1 column 9"},
      {R"({"id":"7.0"})", "error: invalid digit found in string at line 1 column 11"},
      {R"({"id":-1})",
       "error: data did not match any variant of untagged enum Content at line 1 column 8"},
      {R"({"id":1.0})",
       "error: data did not match any variant of untagged enum Content at line 1 column 9"},
      {R"({"id":true})",
       "error: data did not match any variant of untagged enum Content at line 1 column 10"},
      {R"({"id":{"a":[1]}})",
       "error: data did not match any variant of untagged enum Content at line 1 column 15"},
      {R"({"id":""})", "error: cannot parse integer from empty string at line 1 column 8"},
      {R"({"id":"1","id":"2"})", "error: duplicate field `id` at line 1 column 14"},
      {R"({"id":"1","response_to_id":null,"responseToId":"2"})",
       R"({"id":"1","responseToId":"2"})"},
      {R"({"id":"1","responseToId":"2","response_to_id":null})",
       "error: duplicate field `responseToId` at line 1 column 45"},
      {R"({"responseToId":0})", R"({"id":"0","responseToId":"0"})"},
      {R"({"id":"1","noopRequest":{},"noopResponse":{}})",
       "error: duplicate field `noopResponse` at line 1 column 41"},
      {R"({"id":"1","noopRequest":null,"noopResponse":{}})", R"({"id":"1","noopResponse":{}})"},
      {R"({"id":"1","noopRequest":{},"noopRequest":null})",
       "error: duplicate field `noopRequest` at line 1 column 40"},
      {R"({"id":"1","noop_request":{},"noopRequest":{}})",
       "error: duplicate field `noopRequest` at line 1 column 41"},
      {R"({"id":"2","futureMember":{"a":[1,2,{"b":null}],"c":"\u00e9"}})", R"({"id":"2"})"},
      {R"({"noopRequest":{"a":1,"b":[true,{"c":{}}]}})", R"({"id":"0","noopRequest":{}})"},
      {R"({"noopRequest":[]})",
       "error: invalid type: sequence, expected struct velmora.agent.v2.NoopRequest at line 1 "
       "column 17"},
      {R"({"noopRequest":[1]})",
       "error: invalid type: sequence, expected struct velmora.agent.v2.NoopRequest at line 1 "
       "column 16"},
      {R"({"noopRequest":5})",
       "error: invalid type: integer `5`, expected struct velmora.agent.v2.NoopRequest at line 1 "
       "column 16"},
      {R"({"redfish_reset_response":{}})", R"({"id":"0","redfishResetResponse":{}})"},
      {R"({"error":{}})", R"({"id":"0","error":{"code":0,"message":"","details":[]}})"},
      {R"({"error":{"code":"5","message":"m","details":[{"type_url":"t","value":"_w"}]}})",
       R"({"id":"0","error":{"code":5,"message":"m","details":[{"typeUrl":"t","value":"/w=="}]}})"},
      {R"({"error":{"code":-2147483648}})",
       R"({"id":"0","error":{"code":-2147483648,"message":"","details":[]}})"},
      {R"({"error":{"code":2147483648}})",
       "error: data did not match any variant of untagged enum Content at line 1 column 27"},
      {R"({"error":{"details":[{"@type":"x"}]}})",
       "error: unknown field `@type`, expected one of `type_url`, `typeUrl`, `value` at line 1 "
       "column 29"},
      {R"({"error":{"details":[{"type_url":"a","typeUrl":"b"}]}})",
       "error: duplicate field `typeUrl` at line 1 column 46"},
      {R"({"error":{"details":[{"value":"","value":""}]}})",
       "error: duplicate field `value` at line 1 column 40"},
      {R"({"error":{"details":[{"value":"A"}]}})",
       "error: Encoded text cannot have a 6-bit remainder. at line 1 column 33"},
      {R"({"error":{"details":[{"value":null}]}})",
       "error: invalid type: null, expected a base64 string at line 1 column 34"},
      {R"({"error":{"code":1,"code":2}})", "error: duplicate field `code` at line 1 column 25"},
      {R"({"error":{"message":"a","message":"b"}})",
       "error: duplicate field `message` at line 1 column 33"},
      {R"({"error":{"details":[],"details":[]}})",
       "error: duplicate field `details` at line 1 column 32"},
      {R"({"error":{"code":"-2147483649"}})",
       "error: number too small to fit in target type at line 1 column 30"},
      {R"({"error":{"details":[{"typeUrl":1}]}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"({"error":{"details":[{"typeUrl":null}]}})",
       "error: invalid type: null, expected a string at line 1 column 36"},
      {R"({"error":{"details":[{"typeUrl":"t","value":"","foo":1}]}})",
       "error: unknown field `foo`, expected one of `type_url`, `typeUrl`, `value` at line 1 "
       "column 52"},
      {R"({"setAgentIdRequest":{"agentId":1}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 33"},
      // A member of the other frame is unknown here and skipped.
      {R"({"configChangedEvent":{"configId":1}})", R"({"id":"0"})"},
      {"[]",
       "error: invalid type: sequence, expected struct velmora.agent.v2.TunnelAgentToServer at "
       "line 1 column 2"},
      {"null",
       "error: invalid type: null, expected struct velmora.agent.v2.TunnelAgentToServer at line 1 "
       "column 4"},

      {R"({"error":[]})",
       "error: invalid type: sequence, expected struct google.rpc.Status at line 1 column 11"},
      {R"({"error":{"details":[null]}})",
       "error: invalid type: null, expected struct google.protobuf.Any at line 1 column 25"},
      {R"({"error":{"details":[1]}})",
       "error: invalid type: integer `1`, expected struct google.protobuf.Any at line 1 column 22"},
      {R"({"error":{"message":null}})",
       "error: invalid type: null, expected a string at line 1 column 24"},
      {R"({"error":{"message":{}}})",
       "error: invalid type: map, expected a string at line 1 column 20"},
      {R"({"error":{"details":null}})",
       "error: invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"error":{"details":{}}})",
       "error: invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"error":null,"noopRequest":{}})", R"({"id":"0","noopRequest":{}})"},
      {R"({"setAgentIdRequest":{"agent_id":"a","agentId":"b"}})",
       "error: duplicate field `agentId` at line 1 column 46"},
      {R"({"setAgentIdRequest":{"agent_id":"a"}})",
       R"({"id":"0","setAgentIdRequest":{"agentId":"a"}})"},
      {R"({"setAgentIdRequest":"a"})",
       "error: invalid type: string \"a\", expected struct velmora.agent.v2.SetAgentIdRequest at "
       "line 1 column 24"},
  };
  // Columns are part of the expected text. A wrong scalar is reported at its last character: in
  // {"id":null} that is column 10. For a list where a message is expected, [] is reported at its
  // closing bracket (column 17 after "noopRequest") but [1] at its opening one (column 16). A {}
  // where a string or a list is expected is reported at the colon before it.
  for (const auto& c : agent_cases)
    EXPECT_EQ(rewrite<TunnelAgentToServer>(c.text), c.result) << c.text;

  // The server's frame knows a different set of members, so collectMetricsResponse is skipped here
  // like any unknown key and just the id remains. The id may also come after the message; it is
  // written first again.
  const ReadCase server_cases[] = {
      {R"({"configChangedEvent":{"configId":5}})",
       "error: invalid type: integer `5`, expected a string at line 1 column 35"},
      {R"({"config_changed_event":{"config_id":"x","configId":"y"}})",
       "error: duplicate field `configId` at line 1 column 51"},
      {R"({"collectMetricsRequest":{"x":1},"id":"3"})", R"({"id":"3","collectMetricsRequest":{}})"},
      {R"({"getRedfishComputerSystemRequest":{}})",
       R"({"id":"0","getRedfishComputerSystemRequest":{}})"},
      {R"({"getRedfishEthernetInterfacesRequest":{}})",
       R"({"id":"0","getRedfishEthernetInterfacesRequest":{}})"},
      {R"({"findI2cBussesRequest":{}})", R"({"id":"0","findI2cBussesRequest":{}})"},
      {R"({"collectMetricsResponse":{}})", R"({"id":"0"})"},
  };
  for (const auto& c : server_cases)
    EXPECT_EQ(rewrite<TunnelServerToAgent>(c.text), c.result) << c.text;
}

TEST(JsonFrames, RoundTripsEveryMember) {
  std::vector<TunnelAgentToServer> agent;
  agent.push_back(agent_frame(0));
  {
    auto f = agent_frame(42);
    f.response_to_id = 7;
    auto& s = f.message_type.set_error();
    s.code = 13;
    // Covers the kinds of character a JSON string treats differently: quotes, a backslash, short
    // escapes, a control character without a short form, and text beyond ASCII. The space after
    // \x01 also keeps the escape from running on.
    s.message = "boom \"quoted\" \\ \n\t\x01 é";
    google::protobuf::Any a;
    a.type_url = "t";
    // The length is given because the value begins with a zero byte; without it the string would
    // be empty and the case would test nothing.
    a.value = std::string("\0\xff\x10", 3);
    s.details.push_back(a);
    agent.push_back(f);
  }
  {
    auto f = agent_frame(1);
    f.message_type.set_set_agent_id_request().agent_id = "agent-1";
    agent.push_back(f);
  }
  {
    auto f = agent_frame(2);
    auto& r = f.message_type.set_run_lambda_response();
    r.json = "{}";
    // Present but empty: the comparison after reading back fails if the field returns as absent.
    r.event_data = "";
    r.stderr = "err";
    agent.push_back(f);
  }
  {
    auto f = agent_frame(3);
    auto& r = f.message_type.set_find_i2c_busses_response();
    r.adapters.push_back({.nr = -1, .name = "x", .funcs = "f", .algo = "a"});
    agent.push_back(f);
  }
  {
    auto f = agent_frame(4);
    // 4294967295 is the largest 32-bit unsigned value and would come back changed if it passed
    // through a signed type.
    f.message_type.set_find_i2c_components_response().addresses = {80, 81, 4294967295u};
    agent.push_back(f);
  }
  {
    auto f = agent_frame(5);
    // Two choices lie one inside the other here, the frame's and the response's, and both must be
    // restored for the frames to be equal.
    auto& http = f.message_type.set_network_response().message_type.set_http();
    http.status_code = 204;
    http.headers = {{"k", "v"}, {"content-type", "text/plain"}};
    http.body = "abc";
    agent.push_back(f);
  }
  // The number only selects which of three messages without content is set. They differ in nothing
  // but the key, so the round trip shows that the key alone brings back the right member.
  for (auto kind : {4, 5, 10}) {
    auto f = agent_frame(6);
    if (kind == 4) f.message_type.set_noop_request();
    if (kind == 5) f.message_type.set_noop_response();
    if (kind == 10) f.message_type.set_redfish_reset_response();
    agent.push_back(f);
  }
  for (const auto& f : agent) {
    auto text = json::serialize(f);
    // The assertions stop the test before a failed result is dereferenced. Comparing messages
    // instead of text keeps the order of map entries, as in the two headers above, from mattering.
    ASSERT_TRUE(text) << text.error();
    auto back = json::deserialize<TunnelAgentToServer>(*text);
    ASSERT_TRUE(back) << back.error() << " in " << *text;
    EXPECT_EQ(*back, f) << *text;
  }

  std::vector<TunnelServerToAgent> server;
  {
    auto f = server_frame(9);
    auto& r = f.message_type.set_redfish_reset_request();
    // The highest reset type that has a name. A larger number would make the write fail, so it
    // could not be part of a round trip.
    r.reset_type = 11;
    r.oem_json = R"({"a":[1]})";
    server.push_back(f);
  }
  {
    auto f = server_frame(10);
    auto& r = f.message_type.set_run_lambda_request();
    r.lambda_id = "l";
    r.event_json = "{\"e\":1}";
    // One zero byte, again with its length given, so that it is not confused with an empty value.
    r.event_data = std::string("\0", 1);
    server.push_back(f);
  }
  {
    auto f = server_frame(11);
    auto& http = f.message_type.set_network_request().message_type.set_http();
    http.method = 5;
    http.url = "/a?b=c";
    http.headers = {{"x", "1"}};
    // A body of 1000 bytes becomes 1336 base64 characters: 333 full groups of three and one padded
    // group, four characters each.
    http.body = std::string(1000, '\x7f');
    server.push_back(f);
  }
  {
    auto f = server_frame(12);
    f.message_type.set_find_i2c_components_request().bus = 4294967295u;
    server.push_back(f);
  }
  {
    auto f = server_frame(13);
    f.message_type.set_config_changed_event().config_id = "cfg";
    server.push_back(f);
  }
  // The same check as for the agent's frames, repeated because the two directions are separate
  // types.
  for (const auto& f : server) {
    auto text = json::serialize(f);
    ASSERT_TRUE(text) << text.error();
    auto back = json::deserialize<TunnelServerToAgent>(*text);
    ASSERT_TRUE(back) << back.error() << " in " << *text;
    EXPECT_EQ(*back, f) << *text;
  }
}

TEST(JsonFrames, FourFrameOperations) {
  auto a = agent_frame(9);
  a.response_to_id = 6;
  a.message_type.set_error().message = "x";
  // The frames' own serialize() and deserialize() are checked against the text and the results
  // that the free functions give in the other tests.
  const auto text = a.serialize();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"9","responseToId":"6","error":{"code":0,"message":"x","details":[]}})");
  EXPECT_EQ(TunnelAgentToServer::deserialize(*text), a);
  // {} alone is a complete frame, but anything except white space after it is an error. The x is
  // the fourth character, hence column 4.
  EXPECT_EQ(TunnelAgentToServer::deserialize("{} x").error(),
            "trailing characters at line 1 column 4");

  auto s = server_frame(5);
  s.message_type.set_noop_request();
  EXPECT_EQ(s.serialize(), R"({"id":"5","noopRequest":{}})");
  EXPECT_EQ(TunnelServerToAgent::deserialize(R"({"id":"5","noopRequest":{}})"), s);
  // Choosing the reset request replaces the noop request set before. Its type 12 has no name, so
  // the same frame that was just written now fails.
  s.message_type.set_redfish_reset_request().reset_type = 12;
  EXPECT_EQ(s.serialize().error(), "Invalid variant 12");
}

TEST(JsonFrames, WriteFailsOnAnUndefinedEnumNumber) {
  for (int32_t n : {12, -1}) {
    auto f = server_frame(1);
    f.message_type.set_redfish_reset_request().reset_type = n;
    // The failure comes back as an error value that carries the offending number, with no partial
    // text.
    auto r = json::serialize(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid variant " + std::to_string(n));
  }
  auto f = server_frame(1);
  // This enum lies two messages below the frame, and its error must reach the caller unchanged.
  f.message_type.set_network_request().message_type.set_http().method = 6;
  EXPECT_EQ(json::serialize(f).error(), "Invalid variant 6");
}

// A bounded text is the same text, byte for byte, when it fits what it is granted; one that
// does not fit fails, and stops taking memory as soon as it is refused some, however much more
// the message holds.
TEST(JsonFrames, BoundedWriteIsTheSameTextOrFailsWithinItsGrant) {
  auto metrics = agent_frame(7);
  metrics.response_to_id = 3;
  auto& families = metrics.message_type.set_collect_metrics_response().metric_families;
  // The families are empty apart from the sixth, but each one still writes its fields. Over
  // 1,000,000 characters for 20000 families is more than 50 apiece, enough to make the text grow
  // many times while it is written.
  families.resize(20000);
  families[5].name = "up\n";
  families[5].metrics.emplace_back().labels.push_back({"k", "v"});
  auto small = agent_frame(9);
  small.message_type.set_error().message = "x";
  const std::string whole = *json::serialize(metrics);
  ASSERT_GT(whole.size(), 1000000u);  // every field of every family is written

  struct Case {
    const char* name;
    // A reference, so the large frame is not copied into the table. Both frames are declared
    // before it and outlive it.
    const TunnelAgentToServer& frame;
    size_t limit;
    bool fits;
  };
  // Memory is granted for the buffer's capacity, which may exceed the text, so the case that must
  // fit gets four times the length. A quarter of the length is certain to run out partway through,
  // and a limit of 0 refuses the first request for memory.
  const Case cases[] = {
      {"a small frame", small, 1024, true},
      {"a large frame, room enough", metrics, 4 * whole.size(), true},
      {"a large frame, too little room", metrics, whole.size() / 4, false},
      {"nothing granted", small, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t granted = 0;
    size_t asked_after_refusal = 0;
    bool refused = false;
    // The callback is told how many more bytes are wanted and answers whether they may be taken.
    // Requests are added up, and one that would pass the limit is refused and not counted. Any
    // request after a refusal is counted separately, since the writer has to stop asking at once.
    auto text = json::serialize(c.frame, [&](size_t bytes) {
      if (refused) ++asked_after_refusal;
      if (granted + bytes > c.limit) {
        refused = true;
        return false;
      }
      granted += bytes;
      return true;
    });
    EXPECT_EQ(asked_after_refusal, 0u);
    if (!c.fits) {
      ASSERT_FALSE(text);
      // A refusal has its own error text, which lets a caller tell it apart from a message that
      // cannot be written.
      EXPECT_EQ(text.error(), json::kTooLarge);
      continue;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *json::serialize(c.frame));
    // What was granted is what the text holds, for the caller to give back.
    EXPECT_EQ(granted, text->capacity());
  }
  // An undefined enum number fails as it does unbounded.
  auto bad = server_frame(1);
  bad.message_type.set_redfish_reset_request().reset_type = 12;
  // This callback grants everything, so the undefined number is the only thing left that can fail.
  EXPECT_EQ(json::serialize(bad, [](size_t) { return true; }).error(), "Invalid variant 12");
}

}  // namespace
