/*
 * Converts one agent metric into its store form: timestamp, labels and whichever kind of value it
 * holds. metric picks the kind and hands it to single_value, metric_summary or histogram;
 * metric_label_pair serves as the per-element step for the labels.
 */
#include "protocol/src/store_serde/store_serde.h"

namespace velmora::store_serde {

namespace {

// Works for gauge, counter and untyped alike because both sides keep their number in a field
// called value; To must be named at the call.
template <class To, class From>
To single_value(const From& source) {
  To out;
  out.value = source.value;
  return out;
}

store::MetricHistogram histogram(agent::MetricHistogram source) {
  store::MetricHistogram out;
  out.sample_count = source.sample_count;
  out.sample_sum = source.sample_sum;
  out.bucket.reserve(source.bucket.size());
  // Counts stay cumulative and in source order: 2, 5, 9 is stored as 2, 5, 9, not as per-bucket
  // differences.
  for (const auto& b : source.bucket) {
    out.bucket.push_back({.cumulative_count = b.cumulative_count, .upper_bound = b.upper_bound});
  }
  return out;
}

}  // namespace

store::Metric metric(agent::Metric source) {
  store::Metric out;
  out.timestamp_ms = source.timestamp_ms;
  out.labels =
      detail::convert_list<store::MetricLabelPair>(std::move(source.labels), metric_label_pair);
  auto& m = source.metric;
  // The kinds are tried in turn and the first one present is copied under the same kind. If none
  // is set, no setter runs and the result's metric stays unset.
  if (const auto* g = m.gauge()) {
    out.metric.set_gauge(single_value<store::MetricGauge>(*g));
  } else if (const auto* c = m.counter()) {
    out.metric.set_counter(single_value<store::MetricCounter>(*c));
  } else if (auto* s = m.summary()) {
    out.metric.set_summary(metric_summary(std::move(*s)));
  } else if (const auto* u = m.untyped()) {
    out.metric.set_untyped(single_value<store::MetricUntyped>(*u));
  } else if (auto* h = m.histogram()) {
    out.metric.set_histogram(histogram(std::move(*h)));
  }
  return out;
}

store::MetricLabelPair metric_label_pair(agent::MetricLabelPair source) {
  store::MetricLabelPair out;
  out.name = std::move(source.name);
  out.value = std::move(source.value);
  return out;
}

store::MetricSummary metric_summary(agent::MetricSummary source) {
  store::MetricSummary out;
  out.sample_count = source.sample_count;
  out.sample_sum = source.sample_sum;
  out.quantile.reserve(source.quantile.size());
  for (const auto& q : source.quantile) {
    out.quantile.push_back({.quantile = q.quantile, .value = q.value});
  }
  return out;
}

}  // namespace velmora::store_serde
