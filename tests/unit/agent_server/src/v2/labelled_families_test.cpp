#include "agent_server/src/v2/labelled_families.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora_agent_server::v2::store_metrics {
namespace {

namespace store = ::velmora::store::v1;

store::MetricLabelPair pair(std::string name, std::string value) {
  store::MetricLabelPair p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

store::Metric metric(std::int64_t timestamp, std::vector<store::MetricLabelPair> labels) {
  store::Metric m;
  m.timestamp_ms = timestamp;
  m.labels = std::move(labels);
  store::MetricGauge gauge;
  gauge.value = 0.5 * static_cast<double>(timestamp);
  m.metric.set_gauge(gauge);
  return m;
}

store::MetricFamily family(std::string name, std::vector<store::Metric> metrics) {
  store::MetricFamily f;
  f.name = std::move(name);
  f.help = "help of " + f.name;
  f.field_type = store::MT_Gauge;
  f.metrics = std::move(metrics);
  return f;
}

struct Case {
  std::string name;
  std::vector<store::MetricFamily> families;
  std::vector<store::MetricLabelPair> labels;
};

// What the store reads must be the request in which every metric carries its own copies of
// the appended labels after its own.
TEST(LabelledFamilies, DecodesAsEveryMetricWithTheLabelsAppended) {
  const std::vector<store::MetricLabelPair> place = {
      pair("velmora_chassisId", "A"), pair("velmora_chassisId_A", "1"), pair("velmora_device", ""),
      pair("velmora_job", "velmora-agent")};
  std::vector<Case> cases = {
      {"no families", {}, place},
      {"a family without metrics", {family("empty", {})}, place},
      {"no labels to append", {family("f", {metric(1, {pair("x", "1")})})}, {}},
      {"several families and metrics",
       {family("a", {metric(1, {pair("x", "1"), pair("y", "2")}), metric(2, {})}),
        family("b", {metric(3, {pair("z", std::string(300, 'z'))})}), family("c", {})},
       place},
      {"long enough for multi-byte lengths",
       {family("big", std::vector<store::Metric>(200, metric(7, {pair("k", "v")})))},
       std::vector<store::MetricLabelPair>(40, pair("label", std::string(20, 'v')))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::StoreMetricsRequest expected;
    expected.metric_families = c.families;
    for (auto& f : expected.metric_families) {
      for (auto& m : f.metrics) m.labels.insert(m.labels.end(), c.labels.begin(), c.labels.end());
    }
    LabelledFamilies labelled(c.families, c.labels);
    std::string bytes;
    labelled.encode(bytes);
    EXPECT_EQ(bytes.size(), labelled.encoded_len());
    EXPECT_EQ(labelled.families(), c.families.size());
    auto decoded = store::StoreMetricsRequest::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, expected);
  }
}

// What it holds is what a StoreMetrics call charges while it waits to send: every metric
// once, the families' own vectors given back as their metrics move.
TEST(LabelledFamilies, HoldsEachMetricOnce) {
  constexpr std::size_t kMetrics = 100000;
  std::vector<store::MetricFamily> families = {family("big", std::vector<store::Metric>(kMetrics))};
  LabelledFamilies labelled(std::move(families), {pair("velmora_job", "velmora-agent")});
  const std::size_t each = sizeof(store::Metric) + sizeof(std::size_t);
  EXPECT_GE(labelled.heap_bytes(), kMetrics * each);
  EXPECT_LE(labelled.heap_bytes(), kMetrics * each + 4096);
}

}  // namespace
}  // namespace velmora_agent_server::v2::store_metrics
