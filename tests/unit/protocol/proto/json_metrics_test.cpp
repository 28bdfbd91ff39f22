// The JSON form of the metric messages carried by collectMetricsResponse.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/unit/protocol/proto/json_test_util.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

using namespace velmora::agent::v2;
using namespace velmora::pb::json::testing;
namespace json = velmora::pb::json;

// Pins the exact text that the metric messages turn into and the text or error that reading them
// gives. Writer tests build a message and compare the whole output. Reader tests run tables of
// input and expected result through rewrite, which yields either the message written again in its
// normal form or a string starting with "error: ". The last test sends a nested message through
// serialize and deserialize and compares the structs. kInf is shared by the tests that need a
// non-finite double.
const double kInf = std::numeric_limits<double>::infinity();

// Whole strings are compared, so key order, the presence of defaults and the number format are all
// fixed here. 64-bit integers come out quoted and finite doubles bare with a fraction, as in "250"
// against 1.0. Empty lists are written as [], while a oneof with no member set leaves no key.
TEST(JsonMetrics, WriterExamples) {
  EXPECT_EQ(write(Metric{}), R"({"timestampMs":"0","labels":[]})");
  Metric gauge;
  gauge.timestamp_ms = 250;
  gauge.labels.push_back({.name = "job", .value = "node"});
  gauge.metric.set_gauge().value = 1.0;
  EXPECT_EQ(
      write(gauge),
      R"({"timestampMs":"250","labels":[{"name":"job","value":"node"}],"gauge":{"value":1.0}})");
  // The type is stored as a number but written by name, so the default 0 gives COUNTER.
  EXPECT_EQ(write(MetricFamily{}), R"({"name":"","help":"","fieldType":"COUNTER","metrics":[]})");
  MetricHistogram h;
  h.sample_count = 3;
  h.sample_sum = 0.75;
  h.bucket.push_back({.cumulative_count = 2, .upper_bound = 0.5});
  // JSON has no literal for infinity, so this bound is written as the string "Infinity" while the
  // finite 0.5 before it stays a bare number.
  h.bucket.push_back({.cumulative_count = 3, .upper_bound = kInf});
  EXPECT_EQ(
      write(h),
      R"({"sampleCount":"3","sampleSum":0.75,"bucket":[{"cumulativeCount":"2","upperBound":0.5},{"cumulativeCount":"3","upperBound":"Infinity"}]})");
  EXPECT_EQ(write(CollectMetricsResponse{}), R"({"agentId":"","metricFamilies":[]})");

  // NaN and negative infinity take the same quoted form as the histogram bound above.
  MetricGauge g;
  g.value = std::nan("");
  EXPECT_EQ(write(g), R"({"value":"NaN"})");
  g.value = -kInf;
  EXPECT_EQ(write(g), R"({"value":"-Infinity"})");
  MetricSummary s;
  s.quantile.push_back({.quantile = 0.5, .value = 1.2});
  EXPECT_EQ(write(s),
            R"({"sampleCount":"0","sampleSum":0.0,"quantile":[{"quantile":0.5,"value":1.2}]})");
  Metric neg;
  neg.timestamp_ms = -250;
  // Selecting the member is enough to get its key, here with the default 0.0. Presence follows the
  // selection and not the value, so the oneof must not be skipped when its content equals the
  // default.
  neg.metric.set_untyped();
  EXPECT_EQ(write(neg), R"({"timestampMs":"-250","labels":[],"untyped":{"value":0.0}})");
}

// A single bad enum number makes serialize return an error instead of partial text. The defined
// numbers are 0 to 4, so 5 and -1 sit just outside both ends.
TEST(JsonMetrics, FamilyWithUndefinedTypeFailsTheWholeFrame) {
  for (int32_t n : {5, -1}) {
    TunnelAgentToServer f;
    auto& r = f.message_type.set_collect_metrics_response();
    // This first family keeps its valid default, so the error has to come up from the second list
    // element through the response and the frame.
    r.metric_families.emplace_back();
    r.metric_families.emplace_back().field_type = n;
    auto text = json::serialize(f);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Invalid variant " + std::to_string(n));
  }
}

// The list covers both zeros, values that need an exponent, the smallest subnormal and the largest
// finite double. The text must carry enough digits to give back exactly the same value.
TEST(JsonMetrics, DoublesReadBack) {
  for (double v :
       {0.0, -0.0, 1.0, 0.1, 1e21, 1.5e-7, 5e-324, 1.7976931348623157e308, kInf, -kInf}) {
    MetricGauge g;
    g.value = v;
    auto back = json::deserialize<MetricGauge>(write(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, v);
    // 0.0 == -0.0 is true, so the equality check alone would miss a lost minus sign.
    EXPECT_EQ(std::signbit(back->value), std::signbit(v));
  }
  // NaN compares unequal to itself, so it cannot go through the loop above and is tested with
  // isnan.
  auto nan = json::deserialize<MetricGauge>(R"({"value":"NaN"})");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->value));
}

TEST(JsonMetrics, ReaderCases) {
  const std::string type_exp = R"(one of: ["COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM"])";
  // Enum fields accept a name or a bare number. A quoted "4" is looked up as a name and fails,
  // while a bare 4 gives HISTOGRAM. Columns count from 1 and point at the last character of the
  // offending token: in {"fieldType":5} the key fills columns 2 to 12, the colon is 13 and the
  // value 14. A duplicate is reported at the end of the second key, and both spellings of a name
  // count as the same field.
  const ReadCase family[] = {
      {"{}", R"({"name":"","help":"","fieldType":"COUNTER","metrics":[]})"},
      {R"({"fieldType":"GAUGE"})", R"({"name":"","help":"","fieldType":"GAUGE","metrics":[]})"},
      {R"({"field_type":4})", R"({"name":"","help":"","fieldType":"HISTOGRAM","metrics":[]})"},
      {R"({"fieldType":"gauge"})",
       "error: unknown variant `gauge`, expected one of `COUNTER`, `GAUGE`, `SUMMARY`, `UNTYPED`, "
       "`HISTOGRAM` at line 1 column 20"},
      {R"({"fieldType":"4"})",
       "error: unknown variant `4`, expected one of `COUNTER`, `GAUGE`, `SUMMARY`, `UNTYPED`, "
       "`HISTOGRAM` at line 1 column 16"},
      {R"({"fieldType":5})",
       "error: invalid value: integer `5`, expected " + type_exp + " at line 1 column 14"},
      {R"({"fieldType":7})",
       "error: invalid value: integer `7`, expected " + type_exp + " at line 1 column 14"},
      {R"({"fieldType":-1})",
       "error: invalid value: integer `-1`, expected " + type_exp + " at line 1 column 15"},
      {R"({"fieldType":null})",
       "error: invalid type: null, expected " + type_exp + " at line 1 column 17"},
      {R"({"fieldType":1.0})",
       "error: invalid type: floating point `1.0`, expected " + type_exp + " at line 1 column 16"},
      {R"({"fieldType":true})",
       "error: invalid type: boolean `true`, expected " + type_exp + " at line 1 column 17"},
      {R"({"fieldType":[]})",
       "error: invalid type: sequence, expected " + type_exp + " at line 1 column 15"},
      {R"({"fieldType":{}})",
       "error: invalid type: map, expected " + type_exp + " at line 1 column 15"},
      {R"({"help":""})", R"({"name":"","help":"","fieldType":"COUNTER","metrics":[]})"},
      {R"({"help":null})", "error: invalid type: null, expected a string at line 1 column 12"},
      {R"({"metrics":null})", "error: invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"metrics":[null]})",
       "error: invalid type: null, expected struct velmora.agent.v2.Metric at line 1 column 16"},
      {R"({"name":"a","name":"b"})", "error: duplicate field `name` at line 1 column 18"},
      {R"({"fieldType":"GAUGE","field_type":"GAUGE"})",
       "error: duplicate field `fieldType` at line 1 column 33"},
      {R"({"metrics":[],"metrics":[]})", "error: duplicate field `metrics` at line 1 column 23"},
  };
  // The input is printed on failure to identify the row, and EXPECT lets the remaining rows run.
  for (const auto& c : family) EXPECT_EQ(rewrite<MetricFamily>(c.text), c.result) << c.text;

  const std::string none = R"({"timestampMs":"0","labels":[]})";
  const std::string no_match = "data did not match any variant of untagged enum Content";
  // Integers may be bare or quoted, and a plus sign or leading zeros are dropped on rewriting. A
  // bare 250.0 is refused even though it is whole. Oneof members exclude each other: once gauge
  // holds a value, a later counter or a null summary is a duplicate, named after the later key. A
  // null member that comes first sets nothing, so counter may still follow it. Unknown keys are
  // skipped, including TimestampMs, because case matters.
  const ReadCase metric[] = {
      {"{}", none},
      {R"({"timestampMs":250})", R"({"timestampMs":"250","labels":[]})"},
      {R"({"timestampMs":"250"})", R"({"timestampMs":"250","labels":[]})"},
      {R"({"timestampMs":"+250"})", R"({"timestampMs":"250","labels":[]})"},
      {R"({"timestampMs":"0250"})", R"({"timestampMs":"250","labels":[]})"},
      {R"({"timestampMs":"-250"})", R"({"timestampMs":"-250","labels":[]})"},
      {R"({"timestampMs":-250})", R"({"timestampMs":"-250","labels":[]})"},
      {R"({"timestampMs":250.0})", "error: " + no_match + " at line 1 column 20"},
      {R"({"timestampMs":2.5e2})", "error: " + no_match + " at line 1 column 20"},
      {R"({"timestampMs":"2.5e2"})", "error: invalid digit found in string at line 1 column 22"},
      {R"({"timestamp_ms":1,"timestampMs":2})",
       "error: duplicate field `timestampMs` at line 1 column 31"},
      {R"({"TimestampMs":5,"exemplar":{"x":[1]}})", none},
      {R"({"gauge":{},"counter":{}})", "error: duplicate field `counter` at line 1 column 21"},
      {R"({"gauge":{},"gauge":null})", "error: duplicate field `gauge` at line 1 column 19"},
      {R"({"gauge":null,"counter":{"value":2}})",
       R"({"timestampMs":"0","labels":[],"counter":{"value":2.0}})"},
      {R"({"gauge":{}})", R"({"timestampMs":"0","labels":[],"gauge":{"value":0.0}})"},
      {R"({"summary":{"sample_count":"5"}})",
       R"({"timestampMs":"0","labels":[],"summary":{"sampleCount":"5","sampleSum":0.0,"quantile":[]}})"},
      {R"({"histogram":{"bucket":[{"upper_bound":"inf"}]}})",
       R"({"timestampMs":"0","labels":[],"histogram":{"sampleCount":"0","sampleSum":0.0,"bucket":[{"cumulativeCount":"0","upperBound":"Infinity"}]}})"},
      {R"({"labels":null})", "error: invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"histogram":{},"summary":null})",
       "error: duplicate field `summary` at line 1 column 25"},
      {R"({"summary":"x"})",
       "error: invalid type: string \"x\", expected struct velmora.agent.v2.MetricSummary at line "
       "1 "
       "column 14"},
      {R"({"counter":true})",
       "error: invalid type: boolean `true`, expected struct velmora.agent.v2.MetricCounter at "
       "line "
       "1 column 15"},
      {R"({"labels":[null]})",
       "error: invalid type: null, expected struct velmora.agent.v2.MetricLabelPair at line 1 "
       "column 15"},
      {R"({"labels":[{}]})", R"({"timestampMs":"0","labels":[{"name":"","value":""}]})"},
      {R"({"gauge":[]})",
       "error: invalid type: sequence, expected struct velmora.agent.v2.MetricGauge at line 1 "
       "column 11"},
      {R"({"untyped":1})",
       "error: invalid type: integer `1`, expected struct velmora.agent.v2.MetricUntyped at line 1 "
       "column 12"},
  };
  for (const auto& c : metric) EXPECT_EQ(rewrite<Metric>(c.text), c.result) << c.text;

  // Quoted and bare doubles follow different rules at the limits. A bare 1e400 is out of range,
  // but "1e400" becomes Infinity. The integer 18446744073709551616 is one more than a uint64 can
  // hold and is still accepted as a double. Minus zero keeps its sign in both forms, while the
  // sign of "-NaN" is dropped.
  const ReadCase gauge[] = {
      {R"({"value":5})", R"({"value":5.0})"},
      {R"({"value":"5"})", R"({"value":5.0})"},
      {R"({"value":"2.5e-3"})", R"({"value":0.0025})"},
      {R"({"value":"5 "})", "error: invalid float literal at line 1 column 13"},
      {R"({"value":""})", "error: cannot parse float from empty string at line 1 column 11"},
      {R"({"value":null})", "error: " + no_match + " at line 1 column 13"},
      {R"({"value":"nan"})", R"({"value":"NaN"})"},
      {R"({"value":"inf"})", R"({"value":"Infinity"})"},
      {R"({"value":"-INF"})", R"({"value":"-Infinity"})"},
      {R"({"value":"+infinity"})", R"({"value":"Infinity"})"},
      {R"({"value":-0})", R"({"value":-0.0})"},
      {R"({"value":"-0"})", R"({"value":-0.0})"},
      {R"({"value":"-NaN"})", R"({"value":"NaN"})"},
      {R"({"value":true})", "error: " + no_match + " at line 1 column 13"},
      {R"({"value":[1,2]})", "error: " + no_match + " at line 1 column 14"},
      {R"({"value":1e400})", "error: number out of range at line 1 column 14"},
      {R"({"value":"1e400"})", R"({"value":"Infinity"})"},
      {R"({"value":"0x5"})", "error: invalid float literal at line 1 column 14"},
      {R"({"value":1,"value":2})", "error: duplicate field `value` at line 1 column 18"},
      {R"({"value":18446744073709551616})", R"({"value":1.8446744073709552e19})"},
  };
  for (const auto& c : gauge) EXPECT_EQ(rewrite<MetricGauge>(c.text), c.result) << c.text;

  // The form of the input decides the error for an unsigned count. Quoted "-1" fails as a digit
  // error, whereas bare -1 matches no accepted kind of value.
  const ReadCase summary[] = {
      {R"({"sampleCount":"-1"})", "error: invalid digit found in string at line 1 column 19"},
      {R"({"sampleCount":-1})", "error: " + no_match + " at line 1 column 17"},
      {R"({"sampleCount":"18446744073709551616"})",
       "error: number too large to fit in target type at line 1 column 37"},
      {R"({"quantile":[null]})",
       "error: invalid type: null, expected struct velmora.agent.v2.MetricQuantile at line 1 "
       "column 17"},
      {R"({"sampleCount":1,"sample_count":1})",
       "error: duplicate field `sampleCount` at line 1 column 31"},
      {R"({"quantile":[{"quantile":0.9,"value":"NaN"}]})",
       R"({"sampleCount":"0","sampleSum":0.0,"quantile":[{"quantile":0.9,"value":"NaN"}]})"},
  };
  for (const auto& c : summary) EXPECT_EQ(rewrite<MetricSummary>(c.text), c.result) << c.text;

  EXPECT_EQ(rewrite<TunnelAgentToServer>(R"({"collectMetricsResponse":[]})"),
            "error: invalid type: sequence, expected struct "
            "velmora.agent.v2.CollectMetricsResponse at line 1 column 28");
}

TEST(JsonMetrics, RoundTripKeepsEverySample) {
  CollectMetricsResponse r;
  r.agent_id = "a";
  auto& fam = r.metric_families.emplace_back();
  fam.name = "x";
  fam.help = "h";
  fam.field_type = 4;
  // Kind 0 sets no oneof member, and kinds 1 to 5 set one each, so the unset state has to survive
  // as well. The timestamps run from -5 to 0.
  for (int kind = 0; kind < 6; ++kind) {
    auto& m = fam.metrics.emplace_back();
    m.timestamp_ms = -5 + kind;
    m.labels.push_back({.name = "a", .value = "1"});
    // The same label name is used twice on purpose: both entries must come back in order, not
    // merged by name.
    m.labels.push_back({.name = "a", .value = "2"});
    if (kind == 1) m.metric.set_gauge().value = 0.1;
    if (kind == 2) m.metric.set_counter().value = 1e300;
    if (kind == 3) m.metric.set_summary().quantile.push_back({.quantile = 0.5, .value = -kInf});
    if (kind == 4) m.metric.set_untyped().value = -0.0;
    if (kind == 5) {
      auto& h = m.metric.set_histogram();
      // A double cannot hold this maximum exactly, so the count must stay an integer on the way
      // out and back.
      h.sample_count = std::numeric_limits<uint64_t>::max();
      h.bucket.push_back({.cumulative_count = 1, .upper_bound = kInf});
    }
  }
  auto text = json::serialize(r);
  ASSERT_TRUE(text);
  auto back = json::deserialize<CollectMetricsResponse>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

}  // namespace
