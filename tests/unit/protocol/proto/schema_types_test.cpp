// The generated C++ shape of the schema's messages: defaults, presence, oneofs, enums,
// deep copies, and merges that the byte tables cannot show because map order is free.

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "velmora/agent/v2/agent.vpb.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace velmora::agent::v2 {
namespace {

using velmora::testing::hex;
using velmora::testing::unhex;

// An untouched message has no agent_id and encodes to zero bytes, whereas a field that arrives
// with zero length still counts as present.
TEST(SchemaTypesTest, DefaultsAndPresence) {
  StartupRequest s;
  EXPECT_FALSE(s.agent_id.has_value());
  EXPECT_FALSE(s.fqdn.has_value());
  EXPECT_EQ(s.encoded_len(), 0u);
  // 0a is the tag of field 1, length-delimited, and 00 is its length, so agent_id arrives set but
  // empty.
  auto with_empty_id = StartupRequest::decode(unhex("0a00")).value();
  ASSERT_TRUE(with_empty_id.agent_id.has_value());
  EXPECT_EQ(*with_empty_id.agent_id, "");
  AgentAction a;
  EXPECT_FALSE(a.received || a.attempted || a.succeeded);
  EXPECT_TRUE(a.metadata.empty());
}

TEST(SchemaTypesTest, TunnelFrameOneof) {
  TunnelServerToAgent frame;
  frame.id = 5;
  frame.message_type.set_noop_request();
  // 08 05 is field 1 with the id 5, and 22 00 is field 4 with length zero. The empty request is
  // still written, because its tag alone tells the reader which member is set.
  EXPECT_EQ(hex(frame.encode_to_string()), "08052200");
  EXPECT_EQ(frame.message_type.which(), tunnel_server_to_agent::MessageType::Case::kNoopRequest);
  EXPECT_NE(frame.message_type.noop_request(), nullptr);
  EXPECT_EQ(frame.message_type.noop_response(), nullptr);

  TunnelServerToAgent reply;
  reply.id = 9;
  reply.response_to_id = 7;
  reply.message_type.set_noop_response();
  EXPECT_EQ(hex(reply.encode_to_string()), "080910072a00");

  FindI2cComponentsResponse found;
  found.addresses = {8, 119};
  TunnelAgentToServer agent_frame;
  agent_frame.message_type.set_find_i2c_components_response(found);
  // 6a 04 opens field 13 with four bytes, in which 0a 02 starts the packed addresses: 08 is 8 and
  // 77 is 119. The id was left at zero and so adds no bytes.
  EXPECT_EQ(hex(agent_frame.encode_to_string()), "6a040a020877");
}

TEST(SchemaTypesTest, SameMemberTwiceMergesHeaders) {
  auto http = [](const char* name, const char* value) {
    TunnelAgentToServer f;
    auto& h = f.message_type.set_network_response().message_type.set_http();
    h.headers[name] = value;
    return f.encode_to_string();
  };
  // Joined encodings decode as one message, so the three frames merge: headers a and b accumulate,
  // and the later a=3 overwrites a=1, which leaves two entries.
  std::string bytes = http("a", "1") + http("b", "2") + http("a", "3");
  auto frame = TunnelAgentToServer::decode(bytes).value();
  const auto* response = frame.message_type.network_response();
  ASSERT_NE(response, nullptr);
  const auto* h = response->message_type.http();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->headers.size(), 2u);
  EXPECT_EQ(h->headers.at("a"), "3");
  EXPECT_EQ(h->headers.at("b"), "2");

  // A different member in between replaces, so nothing of the first survives.
  std::string replaced = http("a", "1") + unhex("2200") + http("b", "2");
  auto f2 = TunnelAgentToServer::decode(replaced).value();
  EXPECT_EQ(f2.message_type.network_response()->message_type.http()->headers.size(), 1u);
}

TEST(SchemaTypesTest, EnumsKeepUnknownNumbers) {
  EXPECT_EQ(ILED_Off, 2);
  auto values = IndicatorLED_values();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "ILED_Blinking");
  EXPECT_EQ(network_request::http::Head, 0);
  Config c;
  // 77 is none of the three listed values, yet it must survive the round trip instead of falling
  // back to a known one.
  c.indicator_led = 77;
  EXPECT_EQ(Config::decode(c.encode_to_string()).value().indicator_led, 77);
}

TEST(SchemaTypesTest, CopiesAreDeep) {
  StoreMetricsRequest r;
  auto& family = r.metric_families.emplace_back();
  family.name = "cpu";
  auto& metric = family.metrics.emplace_back();
  metric.labels.push_back({"core", "0"});
  metric.metric.set_summary().quantile.push_back({0.5, 1.0});
  // The copy must duplicate the vectors and also the summary inside the oneof. If the summary were
  // shared, the 2.0 written below would show up in r.
  StoreMetricsRequest copy = r;
  copy.metric_families[0].metrics[0].metric.summary()->quantile[0].value = 2.0;
  copy.metric_families[0].metrics[0].labels[0].value = "1";
  EXPECT_EQ(r.metric_families[0].metrics[0].metric.summary()->quantile[0].value, 1.0);
  EXPECT_EQ(r.metric_families[0].metrics[0].labels[0].value, "0");
  EXPECT_NE(copy, r);
  EXPECT_EQ(StoreMetricsRequest::decode(r.encode_to_string()).value(), r);
  r.clear();
  EXPECT_EQ(r, StoreMetricsRequest{});
}

}  // namespace
}  // namespace velmora::agent::v2
